// The node record the form edits is the server API's own.
#pragma once

#include "zarn-api/nodes.h"

namespace zarn::cli::nodeedit {

using Node = api::Node;

}  // namespace zarn::cli::nodeedit
