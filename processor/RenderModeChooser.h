#pragma once
#include <cstdint>

namespace Quillon::engine {

// Decides per block whether the voices render as jobs on the workers or in
// turn on the audio thread, from the measured cost of both: an estimate per
// mode of the wall time per sounding voice (a running average of the blocks
// rendered in that mode). Jobs are chosen only while their estimate is below
// the one-thread estimate by a margin; every so often a block tries the other
// mode to keep its estimate current. Blocks whose one-thread cost is below a
// floor never try jobs (waking workers costs more than such a block), and a
// light patch tries them only once in many blocks, so switching "Multicore" on
// costs it next to nothing. Audio thread only; no allocation, lock or system
// call.
class RenderModeChooser {
public:
    static constexpr uint32_t kProbeInterval = 64;  // blocks between tries of the other mode
    static constexpr double kMargin = 0.9;           // jobs must cost at most this share of one thread
    static constexpr double kFloorNs = 100000.0;     // below this one-thread cost per block, never jobs
    static constexpr double kWeight = 0.25;          // of a new measurement in the running average
    // One-thread cost per thread that pays for waking it: a worker wakes late,
    // and the voices it takes over lose their place in the audio thread's cache.
    static constexpr double kWorkerShareNs = 25000.0;

    // The mode of this block: true for jobs. `allowed` is the "Multicore"
    // switch with at least two sounding voices.
    bool Choose(bool allowed, uint32_t voices) noexcept {
        jobs_ = false;
        if (!allowed || voices < 2)
            return false;
        if (alwaysJobs_) {
            jobs_ = true;
            return true;
        }
        if (single_ <= 0.0)  // nothing measured yet: one thread first
            return false;
        if (single_ * double(voices) < kFloorNs)
            return false;
        const bool preferJobs = jobsCost_ > 0.0 && jobsCost_ < kMargin * single_;
        const bool probe = ++sinceProbe_ >= kProbeInterval || jobsCost_ <= 0.0;
        if (probe)
            sinceProbe_ = 0;
        jobs_ = probe ? !preferJobs : preferJobs;
        return jobs_;
    }

    // Workers to wake for a job block of `voices` voices, at most `most`: one
    // per worker share of one-thread cost beyond the audio thread's own share
    // (all of them while nothing is measured or jobs are forced), and never
    // more than there are voices for.
    uint32_t Workers(uint32_t voices, uint32_t most) const noexcept {
        const uint32_t byVoices = voices > 1 ? voices - 1 : 0;
        uint32_t n = most < byVoices ? most : byVoices;
        if (!alwaysJobs_ && single_ > 0.0) {
            const auto shares = uint32_t(single_ * double(voices) / kWorkerShareNs);  // 4 or more for a job block
            const uint32_t byCost = shares > 1 ? shares - 1 : 0;
            n = byCost < n ? byCost : n;
        }
        return n > 0 ? n : 1;
    }

    // The wall time of the voices' rendering in the block Choose decided.
    void Report(double nanoseconds, uint32_t voices) noexcept {
        if (voices == 0)
            return;
        const double perVoice = nanoseconds / double(voices);
        double& estimate = jobs_ ? jobsCost_ : single_;
        estimate = estimate <= 0.0 ? perVoice : estimate + kWeight * (perVoice - estimate);
    }

    // Jobs for every allowed block, whatever they cost (tests and benchmarks
    // that compare the two ways of rendering).
    void SetAlwaysJobs(bool on) noexcept { alwaysJobs_ = on; }

    // Estimates in ns per sounding voice (0 before the first measurement).
    double GetSingleCost() const noexcept { return single_; }
    double GetJobsCost() const noexcept { return jobsCost_; }

private:
    double single_ = 0.0;
    double jobsCost_ = 0.0;
    uint32_t sinceProbe_ = 0;
    bool jobs_ = false;
    bool alwaysJobs_ = false;
};

}  // namespace Quillon::engine
