// The log store's fixed error values, compared by identity, its numbered API
// error table, and two small helpers: a byte count as a short text and the
// ascending sort of sequence lists.
//
// All values are read-only after start-up: safe to read from any thread.
#pragma once

#include "utils/error.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelbim::filestore {

inline const utils::Error ErrStoreClosed{"store is closed"};
inline const utils::Error ErrStoreMsgNotFound{"no message found"};
inline const utils::Error ErrStoreEOF{"stream store EOF"};
inline const utils::Error ErrMaxMsgs{"maximum messages exceeded"};
inline const utils::Error ErrMaxBytes{"maximum bytes exceeded"};
inline const utils::Error ErrMaxMsgsPerSubject{"maximum messages per subject exceeded"};
inline const utils::Error ErrStoreSnapshotInProgress{"snapshot in progress"};
inline const utils::Error ErrMsgTooLarge{"message to large"};
inline const utils::Error ErrInvalidSequence{"invalid sequence"};
inline const utils::Error ErrSequenceMismatch{"expected sequence does not match store"};
// A subject the per-subject index could not hold (see StoreMsg).
inline const utils::Error ErrInvalidSubject{"invalid subject"};
inline const utils::Error errNotLastMsg{"remove msg is not last"};
inline const utils::Error errNoCache{"no message cache"};
inline const utils::Error errBadMsg{"malformed or corrupt message"};
inline const utils::Error errDeletedMsg{"deleted message"};
inline const utils::Error errPartialCache{"partial cache"};
inline const utils::Error errNoPending{"message block does not have pending data"};
inline const utils::Error errNotReadable{"storage directory not readable"};
inline const utils::Error errCorruptState{"corrupt state file"};
inline const utils::Error errPriorState{"prior state file"};
inline const utils::Error errPendingData{"pending data still present"};
inline const utils::Error errNoEncryption{"encryption not enabled"};
inline const utils::Error errBadKeySize{"encryption bad key size"};
inline const utils::Error errUnableToRecoverKeys{"unable to recover keys"};
inline const utils::Error errNoMsgBlk{"no message block"};
inline const utils::Error errUnknownCipher{"unknown cipher"};
inline const utils::Error errNoMainKey{"encrypted store encountered with no main key"};
inline const utils::Error errNoBlkData{"message block data missing"};
inline const utils::Error errStateTooBig{"store state too big for optional write"};
inline const utils::Error ErrInvalidVersion{"thw: encoded version not known"};
inline const utils::Error kErrAeadKeySize{"xchacha20poly1305: bad key length"};
inline const utils::Error kErrStreamKeySize{"xchacha20: bad key length"};
inline const utils::Error kErrRandomSource{"system random source failed"};
inline const utils::Error kErrNameRequired{"name required"};
inline const utils::Error kErrNotFileStorage{"FileStore requires file storage type in config"};
inline const utils::Error kErrStoreDirNotDir{"storage directory is not a directory"};
inline const utils::Error kErrStoreDirNotWritable{"storage directory is not writable"};
inline const utils::Error kErrShortBlockRead{"short read of message block file"};

using ErrorIdentifier = std::uint16_t;

struct ApiError {
  int Code = 0;
  std::uint16_t ErrCode = 0;
  std::string Description;

  // "description (code)"
  std::string Error() const;
};

inline constexpr ErrorIdentifier LSClusterNotActiveErr = 10006;
inline constexpr ErrorIdentifier LSClusterNotAssignedErr = 10007;
inline constexpr ErrorIdentifier LSClusterNotLeaderErr = 10009;
inline constexpr ErrorIdentifier LSConsumerNameExistErr = 10013;
inline constexpr ErrorIdentifier LSInsufficientResourcesErr = 10023;
inline constexpr ErrorIdentifier LSMemoryResourcesExceededErr = 10028;
inline constexpr ErrorIdentifier LSStorageResourcesExceededErr = 10047;
inline constexpr ErrorIdentifier LSStreamNameExistErr = 10058;
inline constexpr ErrorIdentifier LSStreamNotFoundErr = 10059;
inline constexpr ErrorIdentifier LSStreamReplicasNotSupportedErr = 10074;
inline constexpr ErrorIdentifier LSNotEnabledErr = 10076;
inline constexpr ErrorIdentifier LSMessageTTLInvalidErr = 10165;

// The table; each record's ErrCode equals its key.
const std::map<ErrorIdentifier, const ApiError*>& ApiErrors();

// The table's own records, so callers compare them by address.
extern const ApiError* const ErrLogStreamNotClustered;
extern const ApiError* const ErrLogStreamNotAssigned;
extern const ApiError* const ErrLogStreamNotLeader;
extern const ApiError* const ErrLogStreamConsumerAlreadyUsed;
extern const ApiError* const ErrLogStreamResourcesExceeded;
extern const ApiError* const ErrMemoryResourcesExceeded;
extern const ApiError* const ErrStorageResourcesExceeded;
extern const ApiError* const ErrLogStreamStreamAlreadyUsed;
extern const ApiError* const ErrLogStreamStreamNotFound;
extern const ApiError* const ErrReplicasNotSupported;
extern const ApiError* const ErrLogStreamNotEnabled;

// 512 -> "512 B", 1536 -> "1.50 KB", 8 MiB -> "8.00 MB".
std::string friendlyBytes(std::int64_t n);

// Ascending, unsigned.
void SortSeqs(std::vector<std::uint64_t>& v);

}  // namespace zelbim::filestore
