// Everything the generated record code includes from the runtime.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protort/flat_map.h"
#include "protort/forms.h"
#include "protort/list_runs.h"
#include "protort/message.h"
#include "protort/wire.h"
#include "utils/error.h"
#include "utils/json_writer.h"
