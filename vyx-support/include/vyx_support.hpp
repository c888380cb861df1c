// The support library shared by every module: error interface, error tables
// and forwarding, resource owners, byte-order helpers, UTF-8, whole-file I/O,
// child processes, deadline polls and the structured log facade.
#pragma once

#include "vyx_support/bytes.hpp"
#include "vyx_support/error.hpp"
#include "vyx_support/error_table.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/numbers.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/overload.hpp"
#include "vyx_support/poll.hpp"
#include "vyx_support/process.hpp"
#include "vyx_support/resource.hpp"
#include "vyx_support/try.hpp"
#include "vyx_support/utf8.hpp"
