#pragma once

// Moved to common/: include "common/exception_kind.h" instead.
#include "common/exception_kind.h"
