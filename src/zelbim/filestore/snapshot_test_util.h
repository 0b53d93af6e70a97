// One text holding what a store's open produced: the totals, the lost data,
// every block's bounds and counts and the named subjects' index entries, so
// two opens of the same files compare in one line and a difference shows.
#pragma once

#include "zelbim/filestore/remove_test_peer.h"
#include "zelbim/filestore/store.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace zelbim::filestore::testing {

// `raw`: with each block file's size, which only a walk of the blocks knows.
inline std::string Snapshot(FileStore& s, std::initializer_list<std::string_view> subjects, bool raw = true) {
  const StreamState st = s.State();
  std::string out = fmt::format("msgs {} bytes {} first {}@{} last {}@{} subjects {} deleted {}\n", st.Msgs, st.Bytes,
                                st.FirstSeq, st.FirstTime, st.LastSeq, st.LastTime, st.NumSubjects, st.Deleted);
  if (const auto ld = s.lostData())
    out += fmt::format("lost {} bytes {}\n", ld->Msgs, ld->Bytes);
  for (const BlockInfo& b : s.Blocks())
    out += fmt::format("block {}: {}@{}..{}@{} msgs {} bytes {}{} deleted {}\n", b.index, b.first, b.first_ts, b.last,
                       b.last_ts, b.msgs, b.bytes, raw ? fmt::format(" raw {}", b.rbytes) : "", b.deleted);
  FileStoreRemovePeer peer(s);
  for (std::string_view subj : subjects) {
    if (const auto p = peer.Psi(subj))
      out += fmt::format("{}: {} in {}..{}\n", subj, p->total, p->fblk, p->lblk);
    else
      out += fmt::format("{}: none\n", subj);
  }
  return out;
}

}  // namespace zelbim::filestore::testing
