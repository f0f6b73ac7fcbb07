// The smallest loadable library: the reference the bundle's load is measured against.
extern "C" __attribute__((visibility("default"))) int TrivialFunction() { return 1; }
