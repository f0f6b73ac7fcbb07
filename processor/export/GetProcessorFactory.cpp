// placeholder until the factory lands
extern "C" __attribute__((visibility("default"))) void* GetProcessorFactory() { return nullptr; }
