// Runs the front's request-body fuzz target without libFuzzer, for the
// regular test run: seeds of the group records' JSON forms, then a fixed
// number of deterministic mutations of them.
#include <string>
#include <vector>

#include "fuzz/standalone_driver.h"

int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      R"({"group_id":"g","group_operation_types":26,"operationMember":{"member_id":"m","not_disturb":true},)"
      R"("group_info":{"nick_name":"n","groupConfig":{"num":3}},"group_member_list":{"list":[{"member_id":"a"}]},)"
      R"("change_list":[{"member_id":"c","domain_list":[{"domain":"d","level":1}]}],"raw_content":"AAE="})",
      R"({"GROUP_ID":"g","join_group_list":[{"member_id":"m","create_time":17}],"apply_type":2,"rawContent":""})",
      R"({"edpuk":"00ff","version":-1,"create_time":9007199254740993,"groupConfig":null})",
      R"({"code":200,"data":"ok"})",
      "[1,{\"a\":[]}]",
  };
  return RunFuzzSeeds(argc, argv, seeds);
}
