#pragma once

// The archive builder lives in the tests' support library (tests/support); this
// name stays for the dialog tests, which include it by this path until they link
// vireo_test_support themselves.

#include "../support/ArchiveBuilder.h"
