// The archive builder lives in the tests' support library (tests/support) and is
// linked from there. This file stays empty while the dialog tests still list it
// among their sources; it goes when they link vireo_test_support themselves.
