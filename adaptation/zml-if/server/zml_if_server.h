// The framework-interface server (start-up and shutdown are declared with
// the rest of the server).
#pragma once

#include "adaptation/zml-if/server/zml_ifs.h"
