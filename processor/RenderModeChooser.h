#pragma once
#include <algorithm>
#include <cstdint>

namespace Quillon::engine {

// Decides per block whether the voices render as jobs on the workers or in
// turn on the audio thread, from the measured cost of both: an estimate per
// mode of the wall time per sounding voice (a running average of the blocks
// rendered in that mode, from the choice to the end of the voices). Jobs are
// chosen only while their estimate is below the one-thread estimate by a
// margin; every so often a short run of blocks tries the other mode to keep
// its estimate current. The first blocks after
// a change of mode are not measured: they pay for the change (workers waking
// from sleep, voice state moving between the cores' caches), which a lone
// trial block would take for the cost of the mode. Blocks whose one-thread
// cost is below a floor never try jobs (waking workers costs more than such a
// block), so switching "Multicore" on costs a light patch nothing. Audio
// thread only; no allocation, lock or system call.
class RenderModeChooser {
public:
    // Blocks between tries of the other mode. One thread is tried less often:
    // its tries cost a heavy patch the most, and a patch that grew lighter
    // loses little in jobs meanwhile.
    static constexpr uint32_t kJobsProbeInterval = 128;
    // Each try of jobs that loses again doubles the wait for the next, up to
    // this: a try costs a patch that jobs do not pay for 8 blocks at the jobs'
    // price. A one-thread cost that grows by half since the last try starts
    // the tries over at the shortest interval.
    static constexpr uint32_t kLongestJobsProbeInterval = 2048;
    static constexpr double kRetryGrowth = 1.5;
    static constexpr uint32_t kSingleProbeInterval = 512;
    static constexpr uint32_t kProbeBlocks = 8;   // blocks in one try
    static constexpr uint32_t kSettleBlocks = 2;  // blocks after a change of mode that are not measured
    static constexpr double kMargin = 0.9;        // jobs must cost at most this share of one thread
    static constexpr double kFloorNs = 75000.0;   // below this one-thread cost per block, never jobs
    // A mode's cost is what it takes when nothing else intervenes: blocks
    // made slow by other work, or by caches another plug-in or an idle pause
    // emptied, hit both modes, and a few of them among one mode's
    // measurements must not decide the choice. So the first blocks of a mode
    // set its cost by their cheapest, and then a new measurement moves the
    // running average quickly down and slowly up.
    static constexpr uint32_t kFirstMeasurements = 6;
    static constexpr double kWeightDown = 0.25;
    static constexpr double kWeightUp = 0.05;
    static constexpr double kOutlierLimit = 2.0;  // a measurement counts as at most this times the estimate
    // One-thread cost per thread that pays for waking it: a worker wakes late,
    // and the voices it takes over lose their place in the audio thread's cache.
    static constexpr double kWorkerShareNs = 20000.0;

    // The mode of this block: true for jobs. `allowed` is the "Multicore"
    // switch with at least two sounding voices.
    bool Choose(bool allowed, uint32_t voices) noexcept {
        jobs_ = Decide(allowed, voices);
        if (jobs_ != lastJobs_)
            sameModeRun_ = 1;
        else if (sameModeRun_ <= kSettleBlocks)
            ++sameModeRun_;
        lastJobs_ = jobs_;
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
            const auto shares = uint32_t(single_ * double(voices) / kWorkerShareNs);  // 2 or more for a job block
            const uint32_t byCost = shares > 1 ? shares - 1 : 0;
            n = byCost < n ? byCost : n;
        }
        return n > 0 ? n : 1;
    }

    // The wall time of the block Choose decided, from the choice to the end
    // of the voices' rendering: waking the workers and the note and
    // modulation work before the voices count too, since jobs make them
    // dearer (the woken workers' wake-up, state moving between caches).
    void Report(double nanoseconds, uint32_t voices) noexcept {
        if (voices == 0 || sameModeRun_ <= kSettleBlocks)
            return;
        double& estimate = jobs_ ? jobsCost_ : single_;
        // A block the system preempted can take many times its cost: one
        // measurement moves the estimate up by a quarter at most, so a lone
        // outlier cannot send a light patch to jobs, while a patch that grew
        // heavier is followed within a few blocks.
        const double perVoice = estimate > 0.0 ? std::min(nanoseconds / double(voices), kOutlierLimit * estimate)
                                               : nanoseconds / double(voices);
        uint32_t& measured = jobs_ ? jobsMeasured_ : singleMeasured_;
        if (measured < kFirstMeasurements) {
            // The first blocks of a mode set its cost by their cheapest, so
            // that one cold block at the start does not decide the choice.
            estimate = measured == 0 ? perVoice : std::min(estimate, perVoice);
            ++measured;
            return;
        }
        const double weight = perVoice < estimate ? kWeightDown : kWeightUp;
        estimate += weight * (perVoice - estimate);
    }

    // Jobs for every allowed block, whatever they cost (tests and benchmarks
    // that compare the two ways of rendering).
    void SetAlwaysJobs(bool on) noexcept { alwaysJobs_ = on; }

    // Estimates in ns per sounding voice (0 before the first measurement).
    double GetSingleCost() const noexcept { return single_; }
    double GetJobsCost() const noexcept { return jobsCost_; }

private:
    bool Decide(bool allowed, uint32_t voices) noexcept {
        if (!allowed || voices < 2) {
            probeLeft_ = 0;
            return false;
        }
        if (alwaysJobs_)
            return true;
        if (singleMeasured_ < kFirstMeasurements)  // one thread first, until its cost is known
            return false;
        if (single_ * double(voices) < kFloorNs) {
            probeLeft_ = 0;
            return false;
        }
        if (probeLeft_ > 0) {
            --probeLeft_;
            return probeJobs_;
        }
        const bool preferJobs = jobsCost_ > 0.0 && jobsCost_ < kMargin * single_;
        if (preferJobs || single_ > kRetryGrowth * singleAtJobsProbe_)
            jobsProbeInterval_ = kJobsProbeInterval;
        if (++sinceProbe_ >= (preferJobs ? kSingleProbeInterval : jobsProbeInterval_) || jobsCost_ <= 0.0) {
            sinceProbe_ = 0;
            probeJobs_ = !preferJobs;
            probeLeft_ = kProbeBlocks - 1;
            if (probeJobs_) {
                if (jobsCost_ > 0.0)  // jobs lost their last try
                    jobsProbeInterval_ = std::min(2 * jobsProbeInterval_, kLongestJobsProbeInterval);
                singleAtJobsProbe_ = single_;
            }
            return probeJobs_;
        }
        return preferJobs;
    }

    double single_ = 0.0;
    double jobsCost_ = 0.0;
    uint32_t sinceProbe_ = 0;
    uint32_t jobsProbeInterval_ = kJobsProbeInterval;
    uint32_t singleMeasured_ = 0;  // measured blocks per mode, up to kFirstMeasurements
    uint32_t jobsMeasured_ = 0;
    double singleAtJobsProbe_ = 0.0;  // the one-thread estimate when jobs were last tried
    uint32_t probeLeft_ = 0;          // blocks left in the running try
    uint32_t sameModeRun_ = 0;        // blocks in a row in this block's mode, up to kSettleBlocks + 1
    bool probeJobs_ = false;          // the mode of the running try
    bool lastJobs_ = false;
    bool jobs_ = false;
    bool alwaysJobs_ = false;
};

}  // namespace Quillon::engine
