// The object of the tests' precompiled header: every test source is compiled
// with that header included first.
