// The contract ABI codec against its anchors in one run: loading the ERC-20
// description against nlohmann-json's bare parse of the same text, and
// packing and unpacking a getLightList call and a 100-tuple result against
// a hand-written encoder and decoder of the same bytes into the same host
// values (20-byte addresses, arbitrary-precision integers, texts).
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json.hpp>

#include "interleaved_main.h"
#include "zelb_chain/evm/abi/abi.h"

namespace {

namespace abi = zelb_chain::evm::abi;
using abi::AbiValue;
using BigInt = boost::multiprecision::cpp_int;

// The name and type go into the JSON unescaped, so they must hold no quotes or backslashes.
// Indexed relies on the result opening with a brace.
std::string Arg(const char* name, const char* type) {
  return std::string(R"({"internalType":")") + type + R"(","name":")" + name + R"(","type":")" + type + R"("})";
}

// Takes parameters that are already complete JSON objects, as Arg returns them, and only joins
// them with commas. The separator goes before every element but the first, so an empty list gives
// "[]".
std::string Fn(const char* name, std::vector<std::string> in, std::vector<std::string> out, const char* mut) {
  std::string s = R"({"inputs":[)";
  for (size_t i = 0; i < in.size(); ++i) s += (i ? "," : "") + in[i];
  s += R"(],"name":")" + std::string(name) + R"(","outputs":[)";
  for (size_t i = 0; i < out.size(); ++i) s += (i ? "," : "") + out[i];
  return s + R"(],"stateMutability":")" + mut + R"(","type":"function"})";
}

std::string Ev(const char* name, std::vector<std::string> in) {
  std::string s = R"({"anonymous":false,"inputs":[)";
  for (size_t i = 0; i < in.size(); ++i) s += (i ? "," : "") + in[i];
  return s + R"(],"name":")" + name + R"(","type":"event"})";
}

// Drops the opening brace of Arg's object and puts its own brace and the "indexed" member in
// front: {"internalType":… becomes {"indexed":true,"internalType":….
std::string Indexed(const char* name, const char* type) {
  std::string a = Arg(name, type);
  return R"({"indexed":true,)" + a.substr(1);
}

// The ERC-20 description as compilers write it (about 5 KB).
const std::string& Erc20() {
  // Built once, on the first call, and kept until the process ends. The benchmarks fetch it before
  // their timed loop, so assembling the text is not measured, and views into it stay valid.
  static const std::string text = [] {
    std::vector<std::string> e = {
        R"({"inputs":[{"internalType":"string","name":"name_","type":"string"},{"internalType":"string","name":"symbol_","type":"string"}],"stateMutability":"nonpayable","type":"constructor"})",
        Ev("Approval", {Indexed("owner", "address"), Indexed("spender", "address"), Arg("value", "uint256")}),
        Ev("Transfer", {Indexed("from", "address"), Indexed("to", "address"), Arg("value", "uint256")}),
        Fn("allowance", {Arg("owner", "address"), Arg("spender", "address")}, {Arg("", "uint256")}, "view"),
        Fn("approve", {Arg("spender", "address"), Arg("amount", "uint256")}, {Arg("", "bool")}, "nonpayable"),
        Fn("balanceOf", {Arg("account", "address")}, {Arg("", "uint256")}, "view"),
        Fn("decimals", {}, {Arg("", "uint8")}, "view"),
        Fn("decreaseAllowance", {Arg("spender", "address"), Arg("subtractedValue", "uint256")}, {Arg("", "bool")},
           "nonpayable"),
        Fn("increaseAllowance", {Arg("spender", "address"), Arg("addedValue", "uint256")}, {Arg("", "bool")},
           "nonpayable"),
        Fn("name", {}, {Arg("", "string")}, "view"),
        Fn("symbol", {}, {Arg("", "string")}, "view"),
        Fn("totalSupply", {}, {Arg("", "uint256")}, "view"),
        Fn("transfer", {Arg("to", "address"), Arg("amount", "uint256")}, {Arg("", "bool")}, "nonpayable"),
        Fn("transferFrom", {Arg("from", "address"), Arg("to", "address"), Arg("amount", "uint256")}, {Arg("", "bool")},
           "nonpayable"),
        Fn("mint", {Arg("to", "address"), Arg("amount", "uint256")}, {}, "nonpayable"),
        Fn("burn", {Arg("amount", "uint256")}, {}, "nonpayable"),
        Fn("burnFrom", {Arg("account", "address"), Arg("amount", "uint256")}, {}, "nonpayable"),
        Fn("owner", {}, {Arg("", "address")}, "view"),
        Fn("renounceOwnership", {}, {}, "nonpayable"),
        Fn("transferOwnership", {Arg("newOwner", "address")}, {}, "nonpayable"),
        Fn("paused", {}, {Arg("", "bool")}, "view"),
        Fn("pause", {}, {}, "nonpayable"),
        Fn("unpause", {}, {}, "nonpayable"),
    };
    std::string s = "[";
    for (size_t i = 0; i < e.size(); ++i) s += (i ? "," : "") + e[i];
    return s + "]";
  }();
  return text;
}

void BM_Json_Codec(benchmark::State& state) {
  const std::string& text = Erc20();
  for (auto _ : state) {
    auto a = abi::JSON(std::string_view(text));
    benchmark::DoNotOptimize(a);
  }
  // Counts the text once per iteration, as the nlohmann benchmark does too, so the two report
  // comparable bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The lower anchor: this parse builds only a generic JSON tree, with no ABI types or methods made
// from it.
void BM_Json_NlohmannParse(benchmark::State& state) {
  const std::string& text = Erc20();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ---- light lists -----------------------------------------------------------

const char* kLightAbi = R"([{"type":"function","name":"getLightList","stateMutability":"view",
  "inputs":[{"name":"list","type":"address[]"}],
  "outputs":[{"name":"","type":"tuple[]","components":[{"name":"addr","type":"address"},{"name":"c","type":"address"},
    {"name":"vote","type":"uint256"},{"name":"score","type":"uint256"},{"name":"cname","type":"string"},
    {"name":"blockHeight","type":"uint256"},{"name":"name","type":"string"}]}]}])";

const abi::ABI& LightAbi() {
  // Parsed on first use and then shared. The result is dereferenced at once, so kLightAbi must
  // stay a valid description.
  static const abi::ABI a = *abi::JSON(std::string_view(kLightAbi));
  return a;
}

// Members follow the order of the tuple components in kLightAbi. LightsValue, HandPackLights and
// HandUnpackLights all depend on that order, so a changed field has to change in all of them.
struct Light {
  std::array<uint8_t, 20> addr, c;
  BigInt vote, score;
  std::string cname;
  BigInt block_height;
  std::string name;
};

// Byte k is i * 7 + k, cut to 8 bits: AddrOf(1) runs from 7 to 26, and AddrOf(1000) starts at 88
// because 7000 mod 256 is 88.
std::array<uint8_t, 20> AddrOf(int i) {
  std::array<uint8_t, 20> a{};
  for (size_t k = 0; k < 20; ++k) a[k] = static_cast<uint8_t>(i * 7 + static_cast<int>(k));
  return a;
}

// Deterministic, so separate calls with the same n give equal records. Votes start at 10^24,
// beyond 64 bits, and the score of record 0 is zero. Both texts stay under 32 bytes for the sizes
// used here, so each takes one length word and one padded word.
std::vector<Light> Lights(int n) {
  std::vector<Light> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Light{AddrOf(i), AddrOf(i + 1000), BigInt(1000000 + i) * BigInt("1000000000000000000"), BigInt(i * 3),
                        "community-" + std::to_string(i % 7), BigInt(123456 + i), "light node " + std::to_string(i)});
  }
  return out;
}

AbiValue LightsValue(const std::vector<Light>& lights) {
  // The list and record types come from the parsed description itself, so the value built here
  // carries the same types that Outputs packs against.
  const abi::TypeRef list = *LightAbi().Methods.at("getLightList").Outputs[0].Type.GetType();
  const abi::TypeRef rec = list->elem;
  auto bytes = [](const std::array<uint8_t, 20>& a) { return std::string(a.begin(), a.end()); };
  abi::ValueList elems;
  for (const Light& l : lights) {
    elems.push_back(AbiValue::Seq(
        rec, {AbiValue::ByteSeq(abi::types::Address(), bytes(l.addr)),
              AbiValue::ByteSeq(abi::types::Address(), bytes(l.c)), AbiValue::Big(l.vote), AbiValue::Big(l.score),
              AbiValue::String(l.cname), AbiValue::Big(l.block_height), AbiValue::String(l.name)}));
  }
  return AbiValue::Seq(list, std::move(elems));
}

// The hand-written side: the same layout, written and read directly.
void PutWord(std::string& out, uint64_t v) {
  // Big-endian, with v in the last 8 of 32 bytes and zeros before it: 352 (0x160) gives 1 in byte
  // 30 and 0x60 in byte 31.
  char w[32] = {};
  for (int i = 31; i >= 24; --i, v >>= 8) w[i] = static_cast<char>(v & 0xff);
  out.append(w, 32);
}

// Exports the magnitude with the highest byte first and pads it on the left to 32 bytes. The value
// must be non-negative and fit in 256 bits, or the padding count would wrap around. For zero the
// magnitude is emptied, and the padding alone forms the word.
void PutBig(std::string& out, const BigInt& v) {
  std::string mag;
  boost::multiprecision::export_bits(v, std::back_inserter(mag), 8, true);
  if (v == 0) mag.clear();
  out.append(32 - mag.size(), '\0');
  out += mag;
}

// An address is right-aligned in its word: 12 zero bytes, then its 20.
void PutAddr(std::string& out, const std::array<uint8_t, 20>& a) {
  out.append(12, '\0');
  out.append(reinterpret_cast<const char*>(a.data()), 20);
}

void PutText(std::string& out, const std::string& s) {
  PutWord(out, s.size());
  out += s;
  // The outer remainder keeps a text of exact word length from gaining an extra word of zeros: 11
  // bytes get 21 of padding, 32 bytes get none.
  out.append((32 - s.size() % 32) % 32, '\0');
}

// Must equal what PutText appends, since the offsets are computed from it before any text is
// written. An empty text takes 32 bytes, 11 bytes take 64, and 33 take 96.
size_t PaddedText(const std::string& s) { return 32 + (s.size() + 31) / 32 * 32; }

// Writes the offset of the list, its count, a table with one offset per record, then the records.
// With the texts Lights makes, a record is 224 + 64 + 64 = 352 bytes, so 100 records come to 64 +
// 3200 + 35200 = 38464 bytes.
std::string HandPackLights(const std::vector<Light>& lights) {
  std::string out;
  PutWord(out, 32);
  PutWord(out, lights.size());
  // Record offsets count from the start of the table, just after the count word, so the first one
  // equals the table's size. Three records of 352 bytes get 96, 448 and 800.
  uint64_t offset = 32 * lights.size();
  for (const Light& l : lights) {
    PutWord(out, offset);
    offset += 7 * 32 + PaddedText(l.cname) + PaddedText(l.name);
  }
  for (const Light& l : lights) {
    PutAddr(out, l.addr);
    PutAddr(out, l.c);
    PutBig(out, l.vote);
    PutBig(out, l.score);
    // Text offsets count from the start of the record. The first text follows the seven head words
    // at 224, and the second follows the first's padded length, at 288 for an 11-byte cname.
    PutWord(out, 7 * 32);
    PutBig(out, l.block_height);
    PutWord(out, 7 * 32 + PaddedText(l.cname));
    PutText(out, l.cname);
    PutText(out, l.name);
  }
  return out;
}

// Reads the low 8 bytes of the word and ignores the upper 24. The index is not checked here, so
// the caller must know that at + 32 lies within the data.
uint64_t GetWord(std::string_view d, size_t at) {
  uint64_t v = 0;
  for (size_t i = 24; i < 32; ++i) v = (v << 8) | static_cast<uint8_t>(d[at + i]);
  return v;
}

BigInt GetBig(std::string_view d, size_t at) {
  BigInt v;
  // Reads the whole word as an unsigned number, highest byte first, the reverse of PutBig.
  boost::multiprecision::import_bits(v, reinterpret_cast<const uint8_t*>(d.data() + at),
                                     reinterpret_cast<const uint8_t*>(d.data() + at + 32), 8, true);
  return v;
}

std::string GetText(std::string_view d, size_t at) {
  const uint64_t n = GetWord(d, at);
  return std::string(d.substr(at + 32, n));
}

// Bounds are checked as the codec checks them (every offset and length
// against the data), so both sides do the same work.
bool HandUnpackLights(std::string_view d, std::vector<Light>& out) {
  if (d.size() < 64) return false;
  // Points just past the count word, where the offset table starts and from where record offsets
  // are measured. For the usual leading offset of 32, base is 64 and the count is read at 32.
  const uint64_t base = GetWord(d, 0) + 32;
  if (base > d.size()) return false;
  const uint64_t n = GetWord(d, base - 32);
  if (base + 32 * n > d.size()) return false;
  out.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t t = base + GetWord(d, base + 32 * i);
    if (t + 7 * 32 > d.size()) return false;
    Light& l = out[i];
    // The two addresses sit in words 0 and 1 of the record, each behind 12 bytes of padding, hence
    // 12 and 32 + 12 = 44.
    std::copy_n(d.data() + t + 12, 20, l.addr.begin());
    std::copy_n(d.data() + t + 44, 20, l.c.begin());
    l.vote = GetBig(d, t + 64);
    l.score = GetBig(d, t + 96);
    const uint64_t cn = t + GetWord(d, t + 128);
    l.block_height = GetBig(d, t + 160);
    const uint64_t nm = t + GetWord(d, t + 192);
    // The length words must lie inside the data before the next line reads them, so these two
    // checks cannot change places.
    if (cn + 32 > d.size() || nm + 32 > d.size()) return false;
    if (cn + 32 + GetWord(d, cn) > d.size() || nm + 32 + GetWord(d, nm) > d.size()) return false;
    l.cname = GetText(d, cn);
    l.name = GetText(d, nm);
  }
  return true;
}

// The method's ID comes first and is not counted by the offset, so the 32 is measured from the
// byte after it. Three addresses take 32 + 32 + 96 = 160 bytes behind the ID.
std::string HandPackCall(const std::vector<std::array<uint8_t, 20>>& addrs) {
  std::string out = LightAbi().Methods.at("getLightList").ID;
  PutWord(out, 32);
  PutWord(out, addrs.size());
  for (const auto& a : addrs) PutAddr(out, a);
  return out;
}

// Sets both the addresses asked for and the records in the answer, for the codec and the
// hand-written side alike.
constexpr int kCallAddrs = 3;

void BM_LightListCall_Codec(benchmark::State& state) {
  const abi::ABI& a = LightAbi();
  abi::ValueList addrs;
  for (int i = 0; i < kCallAddrs; ++i) {
    auto b = AddrOf(i);
    addrs.push_back(AbiValue::ByteSeq(abi::types::Address(), std::string(b.begin(), b.end())));
  }
  const AbiValue list = AbiValue::Seq(abi::types::Slice(abi::types::Address()), std::move(addrs));
  // The answer is encoded by hand ahead of the loop, so an iteration measures one call packed and
  // one answer unpacked.
  const std::string result = HandPackLights(Lights(kCallAddrs));
  for (auto _ : state) {
    auto call = a.Pack("getLightList", {list});
    auto values = a.Unpack("getLightList", result);
    benchmark::DoNotOptimize(call);
    benchmark::DoNotOptimize(values);
  }
}

void BM_LightListCall_Hand(benchmark::State& state) {
  std::vector<std::array<uint8_t, 20>> addrs;
  for (int i = 0; i < kCallAddrs; ++i) addrs.push_back(AddrOf(i));
  const std::string result = HandPackLights(Lights(kCallAddrs));
  std::vector<Light> out;
  for (auto _ : state) {
    auto call = HandPackCall(addrs);
    // Destroys the records but keeps the vector's storage, so each iteration builds its texts and
    // numbers anew without allocating the array again.
    out.clear();
    bool ok = HandUnpackLights(result, out);
    benchmark::DoNotOptimize(call);
    benchmark::DoNotOptimize(ok);
  }
}

void BM_Tuples100_Codec(benchmark::State& state) {
  const abi::Arguments& outs = LightAbi().Methods.at("getLightList").Outputs;
  const std::vector<Light> lights = Lights(100);
  // The value tree is built outside the loop, so its cost is not part of the packing time.
  const AbiValue value = LightsValue(lights);
  for (auto _ : state) {
    auto packed = outs.Pack({value});
    // Dereferenced without a check: main runs the benchmarks only after SameBytes has packed an
    // equal value successfully.
    auto back = outs.Unpack(*packed);
    benchmark::DoNotOptimize(back);
  }
}

void BM_Tuples100_Hand(benchmark::State& state) {
  const std::vector<Light> lights = Lights(100);
  std::vector<Light> out;
  for (auto _ : state) {
    std::string packed = HandPackLights(lights);
    out.clear();
    bool ok = HandUnpackLights(packed, out);
    benchmark::DoNotOptimize(ok);
  }
}

// Both sides must write the same bytes, or the comparison means nothing.
bool SameBytes() {
  const std::vector<Light> lights = Lights(100);
  auto packed = LightAbi().Methods.at("getLightList").Outputs.Pack({LightsValue(lights)});
  // A failed pack counts as a disagreement and is never dereferenced.
  return packed && *packed == HandPackLights(lights);
}

// Each codec benchmark is registered next to the anchor it is measured against.
BENCHMARK(BM_Json_Codec);
BENCHMARK(BM_Json_NlohmannParse);
BENCHMARK(BM_LightListCall_Codec);
BENCHMARK(BM_LightListCall_Hand);
BENCHMARK(BM_Tuples100_Codec);
BENCHMARK(BM_Tuples100_Hand);

}  // namespace

int main(int argc, char** argv) {
  // Runs ahead of the benchmarks and ends the program with status 1 on a mismatch, so no timings
  // are printed for encoders that differ.
  if (!SameBytes()) {
    std::fprintf(stderr, "abi_bench: the codec and the hand-written encoder disagree\n");
    return 1;
  }
  return zelb_bench::RunInterleaved(argc, argv, {"--benchmark_repetitions=3"});
}
