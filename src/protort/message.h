// Record runtime: the base every generated record derives from, the owned
// optional holder of nested records, and the generic entries (decode into a
// reset record, merge, text and JSON forms) that work on any record.
//
// Records are plain values: several threads may encode or read one record
// that nobody changes; decoding, Reset and stores need the record to itself.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protort/wire.h"
#include "utils/error.h"
#include "utils/json_writer.h"

namespace protort {

class Message {
 public:
  virtual ~Message() = default;

  // Full registered name: package, a point, the schema name.
  virtual std::string_view TypeName() const = 0;
  // Exact length of the encoding, recomputed on every call.
  virtual size_t Size() const = 0;
  // Writes the encoding so that it ends at `end`, returns its first byte.
  // The caller guarantees Size() bytes of room in front of `end`.
  virtual char* WriteBackward(char* end) const = 0;
  // Decodes and merges; `depth` counts enclosing records.
  virtual utils::Status UnmarshalAt(std::string_view data, int depth) = 0;
  virtual void Reset() = 0;
  virtual void XXX_DiscardUnknown() = 0;
  // Compact one-line text form: each present field as name:value and one space.
  virtual void AppendText(std::string& out) const = 0;
  // The text form for logs and standard output: records of schemas built
  // with secret fields show those by their length only; others print
  // their text form.
  virtual void AppendRedactedText(std::string& out) const { AppendText(out); }
  // JSON object keyed by the schema field names, zero values left out.
  virtual void WriteJson(utils::JsonWriter& w) const = 0;
  virtual std::unique_ptr<Message> New() const = 0;
  // Reads a JSON object into the record (keys without regard to case,
  // unknown keys ignored, null leaves a member as it is); `depth` counts
  // enclosing records.
  virtual utils::Status ReadJson(const nlohmann::ordered_json& j, int depth) = 0;
  // Merges `src` when it has this record's type; false otherwise.
  virtual bool MergeFromMessage(const Message& src) = 0;
  // Gzip-compressed descriptor of the schema file and the record's index path.
  virtual std::pair<std::string_view, std::vector<int>> Descriptor() const = 0;

  // Encodes into a new buffer of exactly Size() bytes. Encoding cannot fail.
  std::string Marshal() const;
  // Writes the encoding into the first Size() bytes of buf; returns Size().
  utils::Result<size_t> MarshalTo(std::span<char> buf) const;
  // Writes the encoding so that it ends at the end of buf; bytes in front of
  // it stay untouched. Returns its length.
  utils::Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const;
  // Decodes `data` and merges it into the record (no Reset first).
  utils::Status Unmarshal(std::string_view data) { return UnmarshalAt(data, 0); }
  utils::Status XXX_Unmarshal(std::string_view data) { return UnmarshalAt(data, 0); }
  size_t XXX_Size() const { return Size(); }
  // Appends the encoding to b; maps are written in key order, so the
  // deterministic flag gives the same bytes either way.
  void XXX_Marshal(std::string& b, bool deterministic) const;
  void ProtoMessage() const {}
  std::string String() const;
  std::string RedactedString() const;
  std::string ToJson() const;
  // Parses JSON text and reads it into the record.
  utils::Status FromJson(std::string_view text);

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
};

// An optional, owned nested record with value semantics (copies are deep).
// The deleter is bound where the record is made, so a holder can be destroyed
// where T is still incomplete (records that refer to each other). A plain
// pointer rather than a unique_ptr: every record type instantiates this
// holder, and the smart pointer's layers cost compile time in each of them.
template <typename T>
class Nested {
 public:
  Nested() = default;
  Nested(std::nullptr_t) {}  // NOLINT: absent
  Nested(T v) : p_(new T(std::move(v))) {}  // NOLINT: present
  Nested(const Nested& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Nested(Nested&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~Nested() {
    if (p_) del_(p_);
  }
  Nested& operator=(const Nested& o) {
    if (this != &o) Replace(o.p_ ? new T(*o.p_) : nullptr);
    return *this;
  }
  // The source is released before the old value goes, which may own it.
  Nested& operator=(Nested&& o) noexcept {
    if (this != &o) {
      T* n = o.p_;
      o.p_ = nullptr;
      Replace(n);
    }
    return *this;
  }
  Nested& operator=(std::nullptr_t) {
    Replace(nullptr);
    return *this;
  }

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  // The held record, created empty when absent. Default-initialised: every
  // field of a record has its own initialiser, so no zero-fill goes first.
  T& Mutable() {
    if (!p_) p_ = new T;
    return *p_;
  }
  // Replaces the value by a new empty record.
  T& Emplace() {
    Replace(new T);
    return *p_;
  }
  void reset() { Replace(nullptr); }

  friend bool operator==(const Nested& a, const Nested& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  static void Delete(T* p) { delete p; }
  void Replace(T* n) {
    T* old = p_;
    p_ = n;
    if (old) del_(old);
  }
  T* p_ = nullptr;
  void (*del_)(T*) = &Delete;
};

// The empty byte string that getters of absent fields refer to.
const std::string& EmptyString();

// A record that may be absent, as a reference: absent gives the type's empty
// default instance, so getters chain through absent records.
template <typename T>
const T& Or(const T* m) {
  return m ? *m : T::default_instance();
}

// Appends copies of `from` to `to` (a merge of two lists), one element at a
// time: a range insert instantiates far more code for each element type.
template <typename T>
void AppendAll(std::vector<T>& to, const std::vector<T>& from) {
  for (size_t i = 0; i < from.size(); ++i) to.push_back(from[i]);
}

// A nested record as one item of the text form: label, the record's text
// form (or its redacted form) in angle brackets, one space.
void TextNested(std::string& out, std::string_view label, const Message& m, bool redacted);

// Generic entry of the runtime: clears the record, then decodes into it.
utils::Status Unmarshal(std::string_view data, Message& m);
// The text form of a record that may be absent ("<nil>").
std::string CompactText(const Message* m);
// The redacted text form of a record that may be absent ("<nil>"): what
// logs and standard output print.
std::string RedactedText(const Message* m);

}  // namespace protort
