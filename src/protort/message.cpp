/*
 * Builds the public encode, decode and print entries of a record on its virtual methods. The
 * encoders ask Size() first and then pass WriteBackward the end of the room, so the two must agree
 * to the byte.
 */
#include "protort/message.h"

#include "protort/json_read.h"

namespace protort {

void TextNested(std::string& out, std::string_view label, const Message& m, bool redacted) {
  out += label;
  out += '<';
  if (redacted) {
    m.AppendRedactedText(out);
  } else {
    m.AppendText(out);
  }
  out += '>';
  out += ' ';
}

std::string Message::Marshal() const {
  size_t n = Size();
  std::string out;
  // The callback's size argument is not relied on: libstdc++ 12 may pass the
  // grown capacity there.
  out.resize_and_overwrite(n, [&](char* buf, size_t /*capacity*/) {
    // If Size() were larger than what is written, the first bytes would stay unset.
    WriteBackward(buf + n);
    return n;
  });
  return out;
}

utils::Result<size_t> Message::MarshalTo(std::span<char> buf) const {
  size_t n = Size();
  if (buf.size() < n) return utils::Fail(kErrShortBuffer);
  // Ending at n, not at the end of buf, makes the encoding start at the first byte.
  WriteBackward(buf.data() + n);
  return n;
}

utils::Result<size_t> Message::MarshalToSizedBuffer(std::span<char> buf) const {
  size_t n = Size();
  if (buf.size() < n) return utils::Fail(kErrShortBuffer);
  WriteBackward(buf.data() + buf.size());
  return n;
}

void Message::XXX_Marshal(std::string& b, bool /*deterministic*/) const {
  size_t n = Size();
  size_t old = b.size();
  b.resize(old + n);
  // data() is taken after the resize, which may move the buffer.
  WriteBackward(b.data() + old + n);
}

std::string Message::String() const {
  std::string out;
  AppendText(out);
  return out;
}

std::string Message::RedactedString() const {
  std::string out;
  AppendRedactedText(out);
  return out;
}

std::string Message::ToJson() const {
  utils::JsonWriter w;
  WriteJson(w);
  return w.Take();
}

utils::Status Message::FromJson(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return utils::Fail(kErrJsonSyntax);
  // No Reset comes first, so members the text does not mention keep their values.
  return ReadJson(j, 0);
}

utils::Status Unmarshal(std::string_view data, Message& m) {
  m.Reset();
  return m.UnmarshalAt(data, 0);
}

const std::string& EmptyString() {
  // Never deleted, so references stay valid during static destruction.
  static const std::string* empty = new std::string();
  return *empty;
}

std::string CompactText(const Message* m) { return m ? m->String() : std::string("<nil>"); }

std::string RedactedText(const Message* m) { return m ? m->RedactedString() : std::string("<nil>"); }

}  // namespace protort
