// The wrapper's parameters object mirroring a plug-in with the engine's 20206
// parameters:
// - BM_EffectInit: per round, Initialize (the SDK's set-up, which runs
//   EffectInit: the master bypass, then per plug-in parameter its query and an
//   AAX parameter with taper, display, steps and its place in the manager, and
//   a disabled debug log line) on a fresh instance; beside it, in the same
//   round, the same records built in a lean loop (identifier text, parameter,
//   steps, into a reserved vector) from the same answers. Counters: wrapper_ms
//   and lean_ms per round, ratio = wrapper / lean (goal: at most 2, and the
//   wrapper under 1 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "bench/aax/StereoController.h"
#include "infra/Resources.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEngineParameters = 20206;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Answer {
    std::string name;
    float value;
    bool automatable;
};

std::vector<Answer> EngineLikeAnswers() {
    std::vector<Answer> answers;
    for (int i = 0; i < kEngineParameters; ++i)
        answers.push_back({"Synth" + std::to_string(i % 2 + 1) + "_Engine_Parameter" + std::to_string(i),
                           float(i % 100) / 100.0f, i % 7 != 0});
    return answers;
}

// An accepted plug-in that answers every query from a table.
class TableFakeHost final : public IFakeHost {
public:
    TableFakeHost(AAXWrapper_Parameters* owner, const std::vector<Answer>& answers)
        : IFakeHost(owner), answers_(answers) {}
    int32_t Init() override { return 0; }
    void Setup() override {}
    void Quit() override {}
    std::string GetVendor() override { return "Quillon"; }
    std::string GetVersion() override { return "1"; }
    int32_t GetUniqueID() override { return 0; }
    int32_t GetParameterCount() override { return int32_t(answers_.size()); }
    bool GetParameterInfo(int i, std::string* name, float* value, bool* automatable) override {
        const Answer& a = answers_[size_t(i)];
        *name = a.name;
        *value = a.value;
        *automatable = a.automatable;
        return true;
    }
    void Process(AAXWrapper_AlgorithmContext*) override {}
    void AddInputChangeForProcessing(int, double) override {}
    void UpdateControllerParameter(int, double) override {}
    void DeleteGUI() override {}
    void CreateGUI(AAX_IViewContainer*) override {}
    void GetViewSize(float*, float*) override {}
    void GetState(int* size, void*) override { *size = 0; }
    bool SetState(int, void*) override { return true; }

private:
    const std::vector<Answer>& answers_;
};

void BM_EffectInit(benchmark::State& state) {
    const std::vector<Answer> answers = EngineLikeAnswers();
    // An image folder that holds neither "log.conf" nor a plug-in bundle.
    Quillon::Resources resources("/nonexistent/host/W.aaxplugin/Contents/x86_64-linux/W.so", "/nonexistent");
    AAXWrapper_InstanceSetup setup;
    setup.resources = &resources;
    setup.makeAdapter = [&answers](const std::string&, AAXWrapper_Parameters* owner, const std::string&) {
        return std::make_unique<TableFakeHost>(owner, answers);
    };
    Quillon::bench::StereoController controller;
    const AAX_CLinearTaperDelegate<float> taper(0.0f, 1.0f);
    const AAX_CNumberDisplayDelegate<float> display(2);

    double wrapperMs = 0.0, leanMs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<AAXWrapper_Parameters> effect(AAXWrapper_Parameters::CreateWith(setup));
        state.ResumeTiming();
        auto start = Clock::now();
        effect->Initialize(&controller);
        const auto wrapper = Clock::now() - start;
        int32_t count = 0;
        effect->GetNumberOfParameters(&count);
        if (count != kEngineParameters + 1) {
            state.SkipWithError("not every parameter was mirrored");
            break;
        }
        // Both start from the same heap: the instance goes before the lean loop.
        state.PauseTiming();
        effect.reset();
        state.ResumeTiming();

        std::vector<std::unique_ptr<AAX_IParameter>> records;
        start = Clock::now();
        {
            records.reserve(answers.size());
            for (size_t i = 0; i < answers.size(); ++i) {
                char id[32];
                std::snprintf(id, sizeof id, "%d", int(i));
                auto p = std::make_unique<AAX_CParameter<float>>(id, answers[i].name, answers[i].value, taper, display,
                                                                 answers[i].automatable);
                p->SetNumberOfSteps(50);
                records.push_back(std::move(p));
            }
            benchmark::DoNotOptimize(records.data());
        }
        const auto lean = Clock::now() - start;
        state.PauseTiming();
        records.clear();
        state.ResumeTiming();
        wrapperMs += Milliseconds(wrapper);
        leanMs += Milliseconds(lean);
    }
    const double n = double(state.iterations());
    if (n <= 0.0 || leanMs <= 0.0)
        return;
    state.counters["wrapper_ms"] = wrapperMs / n;
    state.counters["lean_ms"] = leanMs / n;
    state.counters["ratio"] = wrapperMs / leanMs;
}
BENCHMARK(BM_EffectInit)->Unit(benchmark::kMillisecond);

}  // namespace
