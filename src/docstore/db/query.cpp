/*
 * Evaluates queries given as JSON values into sets of document ids. EvalQuery and EvalQueryText
 * take the schema lock once and hand over to evalQuery, which picks an operation by the value's
 * shape; set operations call back into it for their sub-queries without locking again. The
 * operations called directly, such as Lookup or IntRange, take no schema lock themselves, whereas
 * EvalLookupDocs does. Lookups find candidates in a hash index and then read the documents to
 * confirm them, while path existence and integer ranges take their ids from the index alone. A
 * path without an index is a failure, not a reason to scan.
 */
#include "docstore/db/query.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "docstore/db/db.h"
#include "docstore/dberr/dberr.h"
#include "docstore/dslog/dslog.h"

namespace docstore::db {
namespace {

// Declared early because the operations and evalQuery call each other. placeSchemaLock is true for
// the outermost call; nested calls pass false and run under the lock already held.
utils::Status evalQuery(const Value& q, Col& src, IdSet& result, bool placeSchemaLock);

// Makes a new error from the constant's message with the details filled in; the shared constant
// stays unchanged.
utils::Error Filled(const utils::Error& format, std::initializer_list<std::string> details) {
  return utils::Error(dberr::Fill(format.message(), details));
}

// A number truncated towards zero (its kept digits when they are an exact
// integer), saturating at the ends of int64; nothing for any other value.
std::optional<int64_t> AsInt(const Value& v) {
  const Number* n = v.number();
  if (!n) return std::nullopt;
  // Digits come first because a double loses large integers: 9007199254740993 would turn into
  // 9007199254740992. Text such as "1.50e3" is not consumed to its end, and an integer too large
  // for int64 fails to parse; both fall through to the double.
  if (!n->digits.empty()) {
    const char* b = n->digits.data();
    const char* e = b + n->digits.size();
    int64_t x = 0;
    auto [p, ec] = std::from_chars(b, e, x);
    if (ec == std::errc{} && p == e) return x;
  }
  double d = n->value;
  if (std::isnan(d)) return std::nullopt;
  constexpr double kTwo63 = 9223372036854775808.0;
  // 2^63 is itself a double but one past the largest int64, hence >= here and a plain < at the
  // lower end, where -2^63 fits. Casting a double outside the range would be undefined behaviour.
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The "limit" option: 0 (no limit) when absent or negative.
utils::Result<int64_t> ReadLimit(const Object& expr) {
  auto it = expr.find("limit");
  if (it == expr.end()) return 0;
  auto n = AsInt(it->second);
  if (!n) return utils::Fail(dberr::New(dberr::ErrorExpectingInt, {"limit", ValueText(it->second)}));
  // Zero works as "no limit" in the counting loops because they compare after incrementing: the
  // count starts at 1 and does not meet 0. A fraction such as 0.5 truncates to 0 and so means no
  // limit too.
  return *n < 0 ? 0 : *n;
}

std::vector<std::string> Segments(const List& path) {
  std::vector<std::string> segs;
  segs.reserve(path.size());
  // Segments go through ValueText, so a number in a path names the key with the same text: 1
  // matches the member "1".
  for (const auto& v : path) segs.push_back(ValueText(v));
  return segs;
}

// ["a", "b"] becomes "a!b", the form in which indexPaths and indexTable are asked for an index. An
// empty path gives an empty name.
std::string JoinSegments(const std::vector<std::string>& segs) {
  std::string name;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) name += '!';
    name += segs[i];
  }
  return name;
}

// The ids under key in the index table of idxName, at most limit of them.
std::vector<int64_t> hashScan(Col& src, const std::string& idxName, int64_t key, int64_t limit) {
  // The key's remainder picks the one part to search, so writers of the index must place entries
  // by the same rule.
  data::HashTable* ht = src.indexTable(PartOf(key, src.numParts()), idxName);
  if (!ht) return {};
  // Held until the ids are in the returned vector, then released before the caller does anything
  // with them.
  std::shared_lock lock(ht->Lock);
  return ht->Get(key, limit);
}

// Evaluates each sub-query into a set of its own and passes the sets to fold in list order. The
// first failure ends the walk, so fold may have seen some of the sets by then; an empty list
// succeeds without calling fold.
utils::Status subQueries(const Value& subExprs, Col& src, const std::function<void(IdSet&&)>& fold) {
  const List* subs = subExprs.list();
  if (!subs) return utils::Fail(dberr::New(dberr::ErrorExpectingSubQuery, {ValueText(subExprs)}));
  for (const auto& sub : *subs) {
    IdSet s;
    if (auto st = evalQuery(sub, src, s, false); !st) return st;
    fold(std::move(s));
  }
  return {};
}

utils::Status evalQuery(const Value& q, Col& src, IdSet& result, bool placeSchemaLock) {
  // Starts out owning no mutex, so a nested call locks nothing. When taken, the lock lasts until
  // the function returns and so covers all nested evaluation.
  std::shared_lock<utils::SharedMutex> schema;
  if (placeSchemaLock) schema = std::shared_lock(src.db()->schemaLock());
  // Checked after the lock is taken, since the collection may have been closed while this call
  // waited for it.
  if (src.closed()) return utils::Fail(kErrClosed);

  if (const List* l = q.list()) return EvalUnion(*l, src, result);
  if (const std::string* s = q.string()) {
    if (*s == "all") return EvalAllIDs(src, result);
    // A signed decimal: an explicit plus sign is a sign too.
    const char* b = s->data();
    const char* e = b + s->size();
    // from_chars accepts a minus but no plus, so "+7" is stepped past its sign. "+-7" and a lone
    // "+" are left as they are and fail to parse.
    if (e - b > 1 && *b == '+' && b[1] != '-') ++b;
    int64_t id = 0;
    auto [p, ec] = std::from_chars(b, e, id);
    if (ec != std::errc{} || p != e) {
      return utils::Fail(dberr::New(dberr::ErrorExpectingInt, {"Single Document ID", *s}));
    }
    // The id is taken as given, without checking that such a document exists.
    result.insert(id);
    return {};
  }
  if (const Object* o = q.object()) {
    // The order of these tests is the precedence when an object holds several operation keys: with
    // both "eq" and "n", "eq" runs and "n" is ignored.
    if (auto it = o->find("eq"); it != o->end()) return Lookup(it->second, *o, src, result);
    if (auto it = o->find("has"); it != o->end()) return PathExistence(it->second, *o, src, result);
    if (auto it = o->find("n"); it != o->end()) return Intersect(it->second, src, result);
    if (auto it = o->find("c"); it != o->end()) return Complement(it->second, src, result);
    if (auto it = o->find("int-from"); it != o->end()) return IntRange(it->second, *o, src, result);
    if (auto it = o->find("int from"); it != o->end()) return IntRange(it->second, *o, src, result);
    return utils::Fail(Filled(kErrNoOperation, {ValueText(q)}));
  }
  // Null, booleans and bare numbers select nothing and do not fail: the number 5 yields no ids,
  // while the text "5" yields id 5.
  return {};
}

}  // namespace

utils::Status EvalQuery(const Value& q, Col& src, IdSet& result) { return evalQuery(q, src, result, true); }

utils::Status EvalQueryText(std::string_view q, Col& src, IdSet& result) {
  // Digits are kept so that AsInt can read large range bounds and limits exactly.
  auto v = DecodeValue(q, true);
  if (!v) return utils::Fail(v.error());
  return evalQuery(*v, src, result, true);
}

utils::Status EvalUnion(const List& exprs, Col& src, IdSet& result) {
  for (const auto& e : exprs) {
    // Sub-queries insert straight into the caller's set, so after a failure it may already hold
    // ids from earlier ones. Intersect and Complement leave it untouched in that case.
    if (auto st = evalQuery(e, src, result, false); !st) return st;
  }
  return {};
}

utils::Status EvalAllIDs(Col& src, IdSet& result) {
  src.forEachDoc(
      [&](int64_t id, std::string_view) {
        result.insert(id);
        return true;
      },
      false);
  return {};
}

namespace {

// Lookup's checks and its candidates: the ids under the value's key,
// capped by the limit before any document is read.
utils::Result<std::vector<int64_t>> lookupCandidates(const Value& lookupValue, const Object& expr, Col& src,
                                                     std::vector<std::string>& segs, std::string& text) {
  auto in = expr.find("in");
  if (in == expr.end()) return utils::Fail(kErrMissingLookupPath);
  const List* path = in->second.list();
  if (!path) return utils::Fail(Filled(kErrLookupPathNotList, {ValueText(in->second)}));
  segs = Segments(*path);
  auto limit = ReadLimit(expr);
  if (!limit) return utils::Fail(limit.error());
  if (src.closed()) return utils::Fail(kErrClosed);

  text = ValueText(lookupValue);
  int64_t key = AbsHash(StrHash(text));
  std::string idxName = JoinSegments(segs);
  // The index must exist under exactly this name; the failure carries the name and the query text.
  if (!src.indexPaths().contains(idxName)) {
    return utils::Fail(dberr::New(dberr::ErrorNeedIndex, {idxName, ValueText(Value(expr))}));
  }
  // The index lock is let go before any document is read: data locks come
  // first in the store's lock order.
  return hashScan(src, idxName, key, *limit);
}

// Keys that collide in the hash are told apart by the value itself.
bool holdsValue(const Object& doc, const std::vector<std::string>& segs, const std::string& text) {
  for (const Value* v : GetIn(doc, segs)) {
    // Compares text forms, the same ones the key was hashed from, so a stored 5 satisfies a query
    // for "5".
    if (ValueText(*v) == text) return true;
  }
  return false;
}

}  // namespace

utils::Status Lookup(const Value& lookupValue, const Object& expr, Col& src, IdSet& result) {
  std::vector<std::string> segs;
  std::string text;
  auto candidates = lookupCandidates(lookupValue, expr, src, segs, text);
  if (!candidates) return utils::Fail(candidates.error());
  for (int64_t id : *candidates) {
    auto bytes = src.read(id, false);
    // The index lock is already released, so a document may have gone since its id was found. One
    // that cannot be read or decoded is skipped without failing the lookup. As the limit was
    // applied to the candidates, fewer ids than the limit may come back.
    if (!bytes) continue;
    // Only the path's first member is built: the value compared lies under it.
    auto doc = segs.empty() ? DecodeObject(*bytes) : DecodeObjectMember(*bytes, segs[0]);
    if (!doc || !*doc) continue;
    if (holdsValue(**doc, segs, text)) result.insert(id);
  }
  return {};
}

utils::Status LookupDocs(const Value& lookupValue, const Object& expr, Col& src, const FoundDocFn& found) {
  std::vector<std::string> segs;
  std::string text;
  auto candidates = lookupCandidates(lookupValue, expr, src, segs, text);
  if (!candidates) return utils::Fail(candidates.error());
  // Ids already passed to found. The index can list a document more than once under a key, and
  // there is no result set here to absorb the repeats.
  std::vector<int64_t> handed;
  for (int64_t id : *candidates) {
    if (std::find(handed.begin(), handed.end(), id) != handed.end()) continue;
    auto bytes = src.read(id, false);
    if (!bytes) continue;
    // Decoded whole and with digits, because the document itself is handed on and its numbers
    // should keep their written form.
    auto doc = DecodeObject(*bytes, true);
    if (!doc || !*doc || !holdsValue(**doc, segs, text)) continue;
    handed.push_back(id);
    // The document is moved out, so it must not be used after this. Under EvalLookupDocs the
    // callback runs with the schema lock held shared, so it must not wait for that lock
    // exclusively.
    found(id, std::move(**doc));
  }
  return {};
}

utils::Status EvalLookupDocs(const Object& expr, Col& src, const FoundDocFn& found) {
  std::shared_lock schema(src.db()->schemaLock());
  if (src.closed()) return utils::Fail(kErrClosed);
  auto eq = expr.find("eq");
  // "eq" is the one operation accepted here; any other query object is refused, even one EvalQuery
  // would run.
  if (eq == expr.end()) return utils::Fail(Filled(kErrNoOperation, {ValueText(Value(expr))}));
  return LookupDocs(eq->second, expr, src, found);
}

utils::Status PathExistence(const Value& hasPath, const Object& expr, Col& src, IdSet& result) {
  const List* path = hasPath.list();
  if (!path) return utils::Fail(Filled(kErrPathNotList, {ValueText(hasPath)}));
  std::vector<std::string> segs = Segments(*path);
  auto limit = ReadLimit(expr);
  if (!limit) return utils::Fail(limit.error());
  if (src.closed()) return utils::Fail(kErrClosed);

  std::string idxName = JoinSegments(segs);
  if (!src.indexPaths().contains(idxName)) {
    return utils::Fail(dberr::New(dberr::ErrorNeedIndex, {ListText(segs), ValueText(Value(expr))}));
  }
  // Splits each table into slices of roughly 4000 documents: 80000 documents in 8 parts give 10000
  // / 4000 = 2 slices. Small collections come out as 0 and are raised to 1, or the loop below
  // would not run at all.
  int64_t partDiv = (src.approxDocCount(false) / src.numParts()) / 4000;
  if (partDiv == 0) partDiv = 1;
  int64_t count = 0;
  for (int64_t i = 0; i < src.numParts(); ++i) {
    data::HashTable* ht = src.indexTable(i, idxName);
    if (!ht) continue;
    // One table is locked at a time, and its lock is let go before the next part is opened.
    std::shared_lock lock(ht->Lock);
    for (int64_t r = 0; r < partDiv; ++r) {
      auto [keys, vals] = ht->GetPartition(r, partDiv);
      for (int64_t id : vals) {
        result.insert(id);
        // Counts index entries, not distinct ids: an id met twice uses up two of the limit.
        if (++count == *limit) return {};
      }
    }
  }
  return {};
}

utils::Status Intersect(const Value& subExprs, Col& src, IdSet& result) {
  IdSet current;
  // An empty current cannot stand for "no set yet": if the first sub-query finds nothing, the next
  // one must not be taken as the starting set.
  bool first = true;
  auto st = subQueries(subExprs, src, [&](IdSet&& s) {
    if (first) {
      current = std::move(s);
      first = false;
      return;
    }
    std::erase_if(current, [&](int64_t id) { return !s.contains(id); });
  });
  // Leaving here on failure keeps partial work out of the caller's result.
  if (!st) return st;
  result.insert(current.begin(), current.end());
  return {};
}

utils::Status Complement(const Value& subExprs, Col& src, IdSet& result) {
  IdSet current;
  auto st = subQueries(subExprs, src, [&](IdSet&& s) {
    for (int64_t id : s) {
      // Toggles membership, so an id remains if an odd number of sub-queries found it. {1,2} and
      // {2,3} give {1,3}; a third set {3,4} turns that into {1,4}.
      if (!current.erase(id)) current.insert(id);
    }
  });
  if (!st) return st;
  result.insert(current.begin(), current.end());
  return {};
}

utils::Status IntRange(const Value& intFrom, const Object& expr, Col& src, IdSet& result) {
  auto in = expr.find("in");
  if (in == expr.end()) return utils::Fail(kErrMissingPath);
  const List* path = in->second.list();
  if (!path) return utils::Fail(Filled(kErrRangePathNotList, {ValueText(in->second)}));
  std::vector<std::string> segs = Segments(*path);
  auto limit = ReadLimit(expr);
  if (!limit) return utils::Fail(limit.error());

  // Bounds are truncated towards zero: 2.9 starts at 2 and -2.9 at -2.
  auto from = AsInt(intFrom);
  if (!from) return utils::Fail(dberr::New(dberr::ErrorExpectingInt, {"int-from", ValueText(intFrom)}));
  auto toIt = expr.find("int-to");
  if (toIt == expr.end()) toIt = expr.find("int to");
  if (toIt == expr.end()) return utils::Fail(dberr::New(dberr::ErrorMissing, {"int-to"}));
  auto to = AsInt(toIt->second);
  if (!to) return utils::Fail(dberr::New(dberr::ErrorExpectingInt, {toIt->first, ValueText(toIt->second)}));

  // The span in unsigned arithmetic: from and to may lie at the two ends
  // of int64, where their difference does not fit.
  uint64_t span = *from <= *to ? static_cast<uint64_t>(*to) - static_cast<uint64_t>(*from)
                               : static_cast<uint64_t>(*from) - static_cast<uint64_t>(*to);
  auto queryText = [&] { return ValueText(Value(expr)); };
  // The span is one less than the number of values: 1 to 1001 has span 1000 and passes quietly, 1
  // to 1002 logs the warning.
  if (span > 1000) dslog::CritNoRepeatLine(dberr::Fill(kRangeWarning, {queryText()}));
  // Each value is one index lookup: a range too wide to finish in useful
  // time is refused instead.
  int64_t maxValues = src.db()->config().MaxRangeValues;
  // A range holds span + 1 values, so >= refuses more than maxValues: with 10, 1 to 10 (span 9)
  // runs and 1 to 11 does not. Adding 1 instead would wrap to 0 for the full int64 range. A
  // negative setting turns the check off.
  if (maxValues >= 0 && span >= static_cast<uint64_t>(maxValues)) {
    return utils::Fail(dberr::New(dberr::ErrorTooManyValues, {queryText(), std::to_string(maxValues)}));
  }
  if (src.closed()) return utils::Fail(kErrClosed);

  std::string idxName = JoinSegments(segs);
  if (!src.indexPaths().contains(idxName)) {
    return utils::Fail(dberr::New(dberr::ErrorNeedIndex, {ListText(segs), queryText()}));
  }
  // Bounds may come in either order; from 5 to 3 visits 5, 4, 3, which decides which ids a limit
  // keeps.
  int64_t step = *from <= *to ? 1 : -1;
  int64_t count = 0;
  for (int64_t v = *from;; v += step) {
    // Goes through a double to give the text a stored number is indexed under: 1000000 is looked
    // up as "1e+06". Beyond 2^53, neighbouring integers can share one text and thus one key.
    int64_t key = AbsHash(StrHash(NumberText(static_cast<double>(v))));
    // The limit caps each scan, while count carries on across values and ends the whole range once
    // the limit is reached.
    for (int64_t id : hashScan(src, idxName, key, *limit)) {
      result.insert(id);
      if (++count == *limit) return {};
    }
    if (v == *to) break;  // before the step, which could overflow past it
  }
  return {};
}

}  // namespace docstore::db
