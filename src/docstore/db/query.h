// Queries over one collection: a decoded JSON value that selects a set of
// document ids from the collection's indexes (and, for value lookups, the
// documents themselves).
//
//   [q1, q2, ...]                        union, in order
//   "all"                                every document id
//   "123"                                that id, unchecked
//   {"eq": v, "in": path, "limit": n}    documents whose value at path is v
//   {"has": path, "limit": n}            documents with a non-null value at path
//   {"n": [q...]}                        ids found by every sub-query
//   {"c": [q...]}                        ids found by an odd number of them
//   {"int-from": a, "int-to": b, "in": path, "limit": n}
//                                        indexed integers a..b, either direction
//   a number, a boolean or null          nothing
//
// An object's operation is the first of "eq", "has", "n", "c", "int-from",
// "int from" it holds. A limit of 0 (or absent, or negative) is no limit.
// Operations only add ids to the result; one that fails part-way may have
// added some already.
//
// EvalQuery holds the database's schema lock shared for the whole
// evaluation; the operations called directly take none, so their caller
// must hold it (or own the database alone).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "docstore/db/col.h"
#include "docstore/db/doc.h"
#include "utils/error.h"

namespace docstore::db {

using IdSet = std::unordered_set<int64_t>;

inline const utils::Error& kErrNoOperation = ::utils::ErrorConstant("Query %v does not contain any operation (lookup/union/etc)");
inline const utils::Error& kErrMissingLookupPath = ::utils::ErrorConstant("Missing lookup path `in`");
inline const utils::Error& kErrLookupPathNotList = ::utils::ErrorConstant("Expecting vector lookup path `in`, but %v given");
inline const utils::Error& kErrPathNotList = ::utils::ErrorConstant("Expecting vector path, but %v given");
inline const utils::Error& kErrMissingPath = ::utils::ErrorConstant("Missing path `in`");
inline const utils::Error& kErrRangePathNotList = ::utils::ErrorConstant("Expecting vector path `in`, but %v given");
inline constexpr std::string_view kRangeWarning =
    "Query %v involves index lookup on more than 1000 values, which can be very inefficient";

// An integer as a query built in memory carries it: exact, also beyond the
// 53 bits a double holds.
inline Value QueryInt(int64_t n) { return Value(Number{static_cast<double>(n), std::to_string(n)}); }

utils::Status EvalQuery(const Value& q, Col& src, IdSet& result);
// The query as JSON text, decoded first (numbers keep their digits).
utils::Status EvalQueryText(std::string_view q, Col& src, IdSet& result);

utils::Status EvalUnion(const List& exprs, Col& src, IdSet& result);
utils::Status EvalAllIDs(Col& src, IdSet& result);
utils::Status Lookup(const Value& lookupValue, const Object& expr, Col& src, IdSet& result);
utils::Status PathExistence(const Value& hasPath, const Object& expr, Col& src, IdSet& result);
utils::Status Intersect(const Value& subExprs, Col& src, IdSet& result);
utils::Status Complement(const Value& subExprs, Col& src, IdSet& result);
utils::Status IntRange(const Value& intFrom, const Object& expr, Col& src, IdSet& result);

// Lookup that also hands back the documents it found, each id once, as the
// objects it decoded to compare them (numbers keep their digits): the
// caller that wants the records needs no second read and parse. The ids
// are exactly Lookup's.
using FoundDocFn = std::function<void(int64_t id, Object&& doc)>;
utils::Status LookupDocs(const Value& lookupValue, const Object& expr, Col& src, const FoundDocFn& found);
// An {"eq": ...} query evaluated as EvalQuery would (under the schema
// lock), through LookupDocs; found runs with that lock held.
utils::Status EvalLookupDocs(const Object& expr, Col& src, const FoundDocFn& found);

}  // namespace docstore::db
