#include "zelbstorage/filecenter/msgpack.h"

#include <cstring>

namespace zelbstorage::filecenter::msgpack {
namespace {

void PutBE(std::string& out, uint64_t v, int bytes) {
  char b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xff);
  out.append(b, static_cast<size_t>(bytes));
}

constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  size_t pos() const { return pos_; }

  utils::Result<Value> Read(int depth) {
    if (depth > kMaxDepth) return utils::Fail(kErrTooDeep);
    auto t = Byte();
    if (!t) return utils::Fail(t.error());
    const uint8_t c = *t;
    Value v;
    if (c <= 0x7f) return Uint(c);
    if (c >= 0xe0) return Int(static_cast<int8_t>(c));
    if ((c & 0xe0) == 0xa0) return Bytes(Value::Kind::kStr, c & 0x1f);
    if ((c & 0xf0) == 0x90) return Array(c & 0x0f, depth);
    if ((c & 0xf0) == 0x80) return Map(c & 0x0f, depth);
    switch (c) {
      case 0xc0: return v;
      case 0xc2: case 0xc3: v.kind = Value::Kind::kBool; v.b = c == 0xc3; return v;
      case 0xc4: case 0xc5: case 0xc6: {
        auto n = BE(1 << (c - 0xc4));
        if (!n) return utils::Fail(n.error());
        return Bytes(Value::Kind::kBin, *n);
      }
      case 0xca: case 0xcb: {
        auto n = BE(c == 0xca ? 4 : 8);
        if (!n) return utils::Fail(n.error());
        v.kind = Value::Kind::kFloat;
        if (c == 0xca) {
          uint32_t w = static_cast<uint32_t>(*n);
          float f;
          std::memcpy(&f, &w, 4);
          v.f = f;
        } else {
          std::memcpy(&v.f, &*n, 8);
        }
        return v;
      }
      case 0xcc: case 0xcd: case 0xce: case 0xcf: {
        auto n = BE(1 << (c - 0xcc));
        if (!n) return utils::Fail(n.error());
        return Uint(*n);
      }
      case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        const int w = 1 << (c - 0xd0);
        auto n = BE(w);
        if (!n) return utils::Fail(n.error());
        int64_t x = w == 8 ? static_cast<int64_t>(*n)
                           : static_cast<int64_t>(*n << (64 - 8 * w)) >> (64 - 8 * w);
        return x >= 0 ? Uint(static_cast<uint64_t>(x)) : Int(x);
      }
      case 0xd9: case 0xda: case 0xdb: {
        auto n = BE(1 << (c - 0xd9));
        if (!n) return utils::Fail(n.error());
        return Bytes(Value::Kind::kStr, *n);
      }
      case 0xdc: case 0xdd: {
        auto n = BE(c == 0xdc ? 2 : 4);
        if (!n) return utils::Fail(n.error());
        return Array(*n, depth);
      }
      case 0xde: case 0xdf: {
        auto n = BE(c == 0xde ? 2 : 4);
        if (!n) return utils::Fail(n.error());
        return Map(*n, depth);
      }
      default: return utils::Fail(kErrBadType);
    }
  }

 private:
  utils::Result<uint8_t> Byte() {
    if (pos_ >= in_.size()) return utils::Fail(kErrTruncated);
    return static_cast<uint8_t>(in_[pos_++]);
  }
  utils::Result<uint64_t> BE(int n) {
    if (in_.size() - pos_ < static_cast<size_t>(n)) return utils::Fail(kErrTruncated);
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(in_[pos_++]);
    return v;
  }
  static Value Uint(uint64_t u) {
    Value v;
    v.kind = Value::Kind::kUint;
    v.u = u;
    return v;
  }
  static Value Int(int64_t i) {
    Value v;
    v.kind = Value::Kind::kInt;
    v.i = i;
    return v;
  }
  utils::Result<Value> Bytes(Value::Kind k, uint64_t n) {
    if (in_.size() - pos_ < n) return utils::Fail(kErrTruncated);
    Value v;
    v.kind = k;
    v.s.assign(in_.substr(pos_, n));
    pos_ += n;
    return v;
  }
  // Every element takes at least one byte: a count beyond what is left is
  // refused before anything is reserved.
  utils::Result<Value> Array(uint64_t n, int depth) {
    if (n > in_.size() - pos_) return utils::Fail(kErrTruncated);
    Value v;
    v.kind = Value::Kind::kArray;
    v.items.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      auto e = Read(depth + 1);
      if (!e) return e;
      v.items.push_back(std::move(*e));
    }
    return v;
  }
  utils::Result<Value> Map(uint64_t n, int depth) {
    if (n > (in_.size() - pos_) / 2) return utils::Fail(kErrTruncated);
    Value v;
    v.kind = Value::Kind::kMap;
    v.keys.reserve(n);
    v.values.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      auto k = Read(depth + 1);
      if (!k) return k;
      auto e = Read(depth + 1);
      if (!e) return e;
      v.keys.push_back(std::move(*k));
      v.values.push_back(std::move(*e));
    }
    return v;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

void Writer::Head(uint8_t small, uint8_t b8, uint8_t b16, uint8_t b32, uint32_t n, uint32_t smallMax) {
  if (small != 0 && n <= smallMax) {
    out_.push_back(static_cast<char>(small | n));
  } else if (b8 != 0 && n <= 0xff) {
    out_.push_back(static_cast<char>(b8));
    PutBE(out_, n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(b16));
    PutBE(out_, n, 2);
  } else {
    out_.push_back(static_cast<char>(b32));
    PutBE(out_, n, 4);
  }
}

Writer& Writer::MapHeader(uint32_t n) { return Head(0x80, 0, 0xde, 0xdf, n, 15), *this; }
Writer& Writer::ArrayHeader(uint32_t n) { return Head(0x90, 0, 0xdc, 0xdd, n, 15), *this; }
Writer& Writer::Str(std::string_view s) {
  Head(0xa0, 0xd9, 0xda, 0xdb, static_cast<uint32_t>(s.size()), 31);
  out_.append(s);
  return *this;
}
Writer& Writer::Bin(std::string_view b) {
  Head(0, 0xc4, 0xc5, 0xc6, static_cast<uint32_t>(b.size()), 0);
  out_.append(b);
  return *this;
}
Writer& Writer::Nil() { return out_.push_back(static_cast<char>(0xc0)), *this; }
Writer& Writer::Bool(bool v) { return out_.push_back(static_cast<char>(v ? 0xc3 : 0xc2)), *this; }
Writer& Writer::Int8(int8_t v) {
  out_.push_back(static_cast<char>(0xd0));
  PutBE(out_, static_cast<uint8_t>(v), 1);
  return *this;
}
Writer& Writer::Int64(int64_t v) {
  out_.push_back(static_cast<char>(0xd3));
  PutBE(out_, static_cast<uint64_t>(v), 8);
  return *this;
}
Writer& Writer::Uint8(uint8_t v) {
  out_.push_back(static_cast<char>(0xcc));
  PutBE(out_, v, 1);
  return *this;
}
Writer& Writer::Uint64(uint64_t v) {
  out_.push_back(static_cast<char>(0xcf));
  PutBE(out_, v, 8);
  return *this;
}

const Value* Value::Find(std::string_view key) const {
  for (size_t i = 0; i < keys.size(); ++i) {
    if ((keys[i].kind == Kind::kStr || keys[i].kind == Kind::kBin) && keys[i].s == key) return &values[i];
  }
  return nullptr;
}

utils::Result<Value> Parse(std::string_view in, size_t* used) {
  Reader r(in);
  auto v = r.Read(0);
  if (v && used) *used = r.pos();
  return v;
}

utils::Result<int64_t> AsInt(const Value& v, int64_t min, int64_t max) {
  if (v.IsNil()) return 0;
  if (v.kind == Value::Kind::kInt && v.i >= min && v.i <= max) return v.i;
  if (v.kind == Value::Kind::kUint && max >= 0 && v.u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(v.u);
  return utils::Fail(kErrWrongType);
}

utils::Result<uint64_t> AsUint(const Value& v, uint64_t max) {
  if (v.IsNil()) return 0;
  if (v.kind == Value::Kind::kUint && v.u <= max) return v.u;
  return utils::Fail(kErrWrongType);
}

utils::Result<bool> AsBool(const Value& v) {
  if (v.IsNil()) return false;
  if (v.kind == Value::Kind::kBool) return v.b;
  return utils::Fail(kErrWrongType);
}

utils::Result<std::string> AsBytes(const Value& v) {
  if (v.IsNil()) return std::string();
  if (v.kind == Value::Kind::kStr || v.kind == Value::Kind::kBin) return v.s;
  return utils::Fail(kErrWrongType);
}

}  // namespace zelbstorage::filecenter::msgpack
