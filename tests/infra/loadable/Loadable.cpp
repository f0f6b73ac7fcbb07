// A tiny loadable library for the run-time loader tests. Built twice: with a
// "bundleEntry" function whose result the test chooses, and without one.
extern "C" {

__attribute__((visibility("default"))) int tz_loadable_answer() { return 42; }

#ifndef TZ_LOADABLE_WITHOUT_BUNDLE_ENTRY
static int entryCalls = 0;
static bool entryResult = true;

__attribute__((visibility("default"))) bool bundleEntry(void*) {
    ++entryCalls;
    return entryResult;
}
__attribute__((visibility("default"))) int tz_loadable_entry_calls() { return entryCalls; }
__attribute__((visibility("default"))) void tz_loadable_set_entry_result(bool result) { entryResult = result; }
#endif
}
