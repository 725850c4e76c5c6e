// Engine records: attachments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folvane {}  // namespace folvane
