// The support library shared by every module: error interface, error tables
// and forwarding, whole-file I/O and the structured log facade.
#pragma once

#include "vyx_support/bytes.hpp"
#include "vyx_support/error.hpp"
#include "vyx_support/error_table.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/overload.hpp"
#include "vyx_support/try.hpp"
