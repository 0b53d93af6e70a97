// Fixed answers of the HTTP interface that several tests expect.
#pragma once

namespace zelbsdk::exp::funcs::handler::testing {

inline constexpr const char* kInvalid = R"({"code":500,"msg":"invalid query input","data":""})";
inline constexpr const char* kNodeInfoEmpty = R"({"code":500,"msg":"node info is empty","data":""})";

}  // namespace zelbsdk::exp::funcs::handler::testing
