// SFZ kit figures, each beside its reference in the same run:
// - Load of a generated 88-region stereo instrument against a bare libsndfile
//   read of the same resident frames;
// - ns per voice-sample of 64 voices (same decoded sample, same non-unity
//   pitch, linear interpolation, amplitude envelope held in sustain, one
//   two-pole low-pass, stereo pan) against FluidSynth with reverb and chorus off;
// - 64 streamed voices for 30 s at the pace of a 48 kHz stream in 64-frame
//   blocks, counting frames the streaming thread delivered late.
#include <benchmark/benchmark.h>
#include <fluidsynth.h>
#include <sndfile.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "sfzkit/SampleStore.h"
#include "sfzkit/SfzKit.h"

namespace {

// Writes sine-wave WAV files, and SFZ texts that name them, into temporary folders, then times the
// SFZ player and its reference on the same material. The load pair shares one set of 88 files and
// the voice pair shares one looped tone; a function-local static builds each on first use and
// keeps it until the program exits, so writing files stays outside the timed loops. The streaming
// run makes a folder of its own. Runs that play notes go through create, DSP settings, load, start
// voices, render block by block and destroy, in that order, and report through counters.
constexpr int kRate = 48000;

// Ties generated files to a scope. Whatever still reads them has to finish before this object is
// destroyed.
struct Folder {
    Folder() {
        // mkdtemp replaces the six X's in place, so the string must be writable, and afterwards it
        // holds the real directory name.
        std::string pattern = (std::filesystem::temp_directory_path() / "tzsfzbenchXXXXXX").string();
        path = ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// Writes one sine per channel, channel c at (c + 1) times hz, so the right channel of a stereo
// file lies an octave above the left. The 0.5 peak is half of full scale once libsndfile converts
// the floats to 16 bits. With loop set, the loop covers the entire file, so hz and frames should
// give whole periods or the joint will click.
void WriteWav16(const std::string& path, int channels, int frames, double hz, bool loop) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // The loop is set before any samples are written, because libsndfile stores it in the header
    // that precedes them.
    if (loop) {
        SF_INSTRUMENT ins{};
        ins.basenote = 60;
        ins.velocity_hi = ins.key_hi = 127;
        ins.loop_count = 1;
        ins.loops[0].mode = SF_LOOP_FORWARD;
        ins.loops[0].start = 0;
        ins.loops[0].end = static_cast<unsigned>(frames);
        sf_command(f, SFC_SET_INSTRUMENT, &ins, sizeof(ins));
    }
    // The entire file is built in memory before writing: 31 s of stereo is 2,976,000 floats, about
    // 12 MB.
    std::vector<float> data(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[static_cast<size_t>(i * channels + c)] =
                0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * (c + 1) * i / kRate));
    sf_writef_float(f, data.data(), frames);
    sf_close(f);
}

// 88 stereo samples of 2 s (the first second resident), one region per key.
struct PianoFixture {
    // Covers MIDI keys 21 to 108 in equal temperament from 27.5 Hz. For example, k = 48 gives key
    // 69 and 27.5 * 2^4 = 440 Hz. The region lines hold bare file names, which default_path
    // completes with the samples folder.
    PianoFixture() {
        std::string text = "<control> default_path=samples/\n";
        std::filesystem::create_directories(folder.path + "/samples");
        for (int k = 0; k < 88; ++k) {
            const std::string name = "n" + std::to_string(21 + k) + ".wav";
            WriteWav16(folder.path + "/samples/" + name, 2, 2 * kRate, 27.5 * std::exp2(k / 12.0), false);
            files.push_back(folder.path + "/samples/" + name);
            text += "<region> key=" + std::to_string(21 + k) + " sample=" + name + "\n";
        }
        sfz = folder.path + "/piano.sfz";
        // The temporary stream is closed at the end of the statement, so the text is complete on
        // disk before a player opens it.
        std::ofstream(sfz) << text;
    }
    Folder folder;
    std::vector<std::string> files;
    std::string sfz;
};

// Built on the first call and reused, so the library run and its reference read the very same
// files whichever runs first.
PianoFixture& Piano() {
    static PianoFixture fixture;
    return fixture;
}

void BM_SfzLoad88StereoRegions(benchmark::State& state) {
    PianoFixture& piano = Piano();
    SfzPlayer* player = SfzPlayerCreate(16, 64);
    for (auto _ : state) {
        // Dropping the previous instrument is kept out of the measured time; only the load of
        // piano.sfz counts.
        state.PauseTiming();
        // Nothing of the previous load may still be shared: every load decodes.
        Quillon::sfz::SampleStore::WaitStreamingIdle();
        SfzPlayerLoad(player, "");
        state.ResumeTiming();
        if (!SfzPlayerLoad(player, piano.sfz.c_str()))
            state.SkipWithError("load failed");
    }
    Quillon::sfz::SampleStore::WaitStreamingIdle();
    SfzPlayerDestroy(player);
    state.counters["regions"] = 88;
}
BENCHMARK(BM_SfzLoad88StereoRegions)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The reference: open each file, read its resident second into memory of its
// own that stays until all are read (as resident heads do), close.
void BM_SndfileReadSameResidentFrames(benchmark::State& state) {
    PianoFixture& piano = Piano();
    std::vector<std::unique_ptr<float[]>> resident(piano.files.size());
    for (auto _ : state) {
        for (size_t i = 0; i < piano.files.size(); ++i) {
            SF_INFO info{};
            SNDFILE* f = sf_open(piano.files[i].c_str(), SFM_READ, &info);
            // Plain new[] leaves the floats uninitialised, where make_unique would zero them first
            // and add a pass over the memory to the timing. Each buffer holds one second of
            // stereo, 96,000 floats, so all 88 come to about 34 MB.
            resident[i].reset(new float[static_cast<size_t>(kRate) * 2]);
            benchmark::DoNotOptimize(sf_readf_float(f, resident[i].get(), kRate));
            sf_close(f);
        }
        benchmark::ClobberMemory();
        // Freeing is not timed, but it has to happen on each pass so that the next one allocates
        // again.
        state.PauseTiming();
        for (auto& r : resident)
            r.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SndfileReadSameResidentFrames)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---------------------------------------------------------------------------
// 64 voices against FluidSynth.

constexpr int kVoices = 64;
// Must stay a multiple of 64: the loops render kFrames / 64 = 75 blocks, while the counters assume
// all 4800 frames were produced.
constexpr int kFrames = 4800;  // per iteration
// The ratio is 2^(2/12), about 1.122, so read positions fall between samples and the interpolator
// has real work to do.
constexpr int kKey = 62;       // two semitones above the sample's root key
// Used on the FluidSynth side only. The SFZ text in VoiceFixture spells out its own cutoff, so
// change both together.
constexpr double kCutoffHz = 2000.0;

struct VoiceFixture {
    VoiceFixture() {
        wav = folder.path + "/tone.wav";
        // 441 Hz over 48,000 frames is exactly 441 periods, so the end of the loop meets its start
        // without a step.
        WriteWav16(wav, 1, kRate, 441.0, true);  // 1 s loop of whole periods
        sfz = folder.path + "/tone.sfz";
        // These opcodes have to match the generators set in BM_FluidSynthVoices: attack, sustain,
        // cutoff, filter and pan. Changing one side alone makes the two figures incomparable.
        std::ofstream(sfz) << "<region> sample=tone.wav pitch_keycenter=60 loop_mode=loop_continuous "
                              "ampeg_attack=0.001 ampeg_sustain=100 cutoff=2000 fil_type=lpf_2p pan=30\n";
        SF_INFO info{};
        SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
        // The file is mono, so the frame count is also the number of shorts.
        pcm.resize(static_cast<size_t>(info.frames));
        sf_readf_short(f, pcm.data(), info.frames);
        sf_close(f);
    }
    Folder folder;
    std::string wav, sfz;
    std::vector<short> pcm;  // the same decoded sample for FluidSynth
};

VoiceFixture& Voices() {
    static VoiceFixture fixture;
    return fixture;
}

// Voices are rendered one at a time and summed here, because FluidSynth's figure includes its own
// mixing. No note is released and the sample loops, so the load does not thin out however many
// iterations run.
void BM_SfzKitVoices(benchmark::State& state) {
    VoiceFixture& v = Voices();
    SfzPlayer* player = SfzPlayerCreate(kVoices, 64);
    SfzPlayerSetDSPSettings(player, 64, 0, kRate);
    if (!SfzPlayerLoad(player, v.sfz.c_str())) {
        state.SkipWithError("load failed");
        return;
    }
    Quillon::sfz::SampleStore::WaitStreamingIdle();
    for (uint32_t i = 0; i < kVoices; ++i)
        SfzPlayerStartVoice(player, i, kKey, 127);
    std::vector<float> l(64), r(64), mixL(64), mixR(64);
    float* out[2] = {l.data(), r.data()};
    for (auto _ : state) {
        for (int block = 0; block < kFrames / 64; ++block) {
            std::fill(mixL.begin(), mixL.end(), 0.0f);
            std::fill(mixR.begin(), mixR.end(), 0.0f);
            for (uint32_t i = 0; i < kVoices; ++i) {
                SfzPlayerRenderVoice(player, i, out, 64);
                for (int s = 0; s < 64; ++s) {
                    mixL[s] += l[s];
                    mixR[s] += r[s];
                }
            }
            benchmark::DoNotOptimize(mixL.data());
            benchmark::DoNotOptimize(mixR.data());
        }
    }
    // A rate divides the count by the time and kInvert turns it over, giving seconds per
    // voice-sample. One iteration is 64 * 4800 = 307,200 voice-samples, so 1.536 ms per iteration
    // would show as 5n.
    state.counters["ns_per_voice_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kVoices * kFrames,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    SfzPlayerDestroy(player);
}
BENCHMARK(BM_SfzKitVoices)->Unit(benchmark::kMicrosecond);

void BM_FluidSynthVoices(benchmark::State& state) {
    VoiceFixture& v = Voices();
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", kRate);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    // Room for more than the 64 voices, so that none is stolen to make way for another.
    fluid_settings_setint(settings, "synth.polyphony", 256);
    // One core keeps synthesis on the calling thread, as in the SFZ run.
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_synth_t* synth = new_fluid_synth(settings);
    fluid_synth_set_interp_method(synth, -1, FLUID_INTERP_LINEAR);
    fluid_sample_t* sample = new_fluid_sample();
    // The last argument asks FluidSynth to keep its own copy of the samples; the null is the
    // unused extra data for 24-bit sound.
    fluid_sample_set_sound_data(sample, v.pcm.data(), nullptr, static_cast<unsigned>(v.pcm.size()), kRate, 1);
    fluid_sample_set_loop(sample, 0, static_cast<unsigned>(v.pcm.size()));
    fluid_sample_set_pitch(sample, 60, 0);
    for (int i = 0; i < kVoices; ++i) {
        // The voice must be allocated, then given its generators, and only then started, since its
        // parameters are worked out from them at the start.
        fluid_voice_t* voice = fluid_synth_alloc_voice(synth, sample, 0, kKey, 127);
        if (!voice) {
            state.SkipWithError("FluidSynth allocated no voice");
            return;
        }
        fluid_voice_gen_set(voice, GEN_SAMPLEMODE, 1);  // loop continuously
        fluid_voice_gen_set(voice, GEN_VOLENVATTACK, -11959.0f);  // 1 ms in timecents
        fluid_voice_gen_set(voice, GEN_VOLENVSUSTAIN, 0.0f);      // no attenuation in sustain
        // The filter cutoff is in cents above 8.176 Hz: 1200 * log2(2000 / 8.176) is about 9521.
        fluid_voice_gen_set(voice, GEN_FILTERFC, static_cast<float>(1200.0 * std::log2(kCutoffHz / 8.176)));
        fluid_voice_gen_set(voice, GEN_FILTERQ, 0.0f);
        fluid_voice_gen_set(voice, GEN_PAN, 150.0f);  // 30 % right, in 0.1 %
        fluid_synth_start_voice(synth, voice);
    }
    std::vector<float> l(64), r(64);
    for (auto _ : state) {
        for (int block = 0; block < kFrames / 64; ++block) {
            fluid_synth_write_float(synth, 64, l.data(), 0, 1, r.data(), 0, 1);
            benchmark::DoNotOptimize(l.data());
        }
    }
    // Should read 64. The next counter divides by kVoices regardless, so with fewer voices
    // sounding it would look too fast.
    state.counters["voices"] = fluid_synth_get_active_voice_count(synth);
    state.counters["ns_per_voice_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kVoices * kFrames,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The synth goes first, because it still refers to the sample and the settings.
    delete_fluid_synth(synth);
    delete_fluid_sample(sample);
    delete_fluid_settings(settings);
}
BENCHMARK(BM_FluidSynthVoices)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// 64 streamed voices, 30 s at the stream's pace.

void BM_SfzKitStreamedVoices30s(benchmark::State& state) {
    Folder folder;
    std::string text;
    for (int i = 0; i < kVoices; ++i) {
        const std::string name = "s" + std::to_string(i) + ".wav";
        // In SFZ, key also sets the root key, so each note plays at its recorded speed and 30 s
        // use 1,440,000 of the 1,488,000 frames. The spare second keeps a voice from reaching its
        // end during the run.
        WriteWav16(folder.path + "/" + name, 2, 31 * kRate, 100.0 + 7 * i, false);
        text += "<region> key=" + std::to_string(30 + i) + " sample=" + name + " cutoff=3000\n";
    }
    const std::string sfz = folder.path + "/streamed.sfz";
    std::ofstream(sfz) << text;
    SfzPlayer* player = SfzPlayerCreate(kVoices, 64);
    SfzPlayerSetDSPSettings(player, 64, 0, kRate);
    SfzPlayerInfo info{};
    info.version = kSfzInfoVersion;
    for (auto _ : state) {
        if (!SfzPlayerLoad(player, sfz.c_str())) {
            state.SkipWithError("load failed");
            break;
        }
        for (uint32_t v = 0; v < kVoices; ++v)
            SfzPlayerStartVoice(player, v, 30 + v, 100);
        std::vector<float> l(64), r(64);
        float* out[2] = {l.data(), r.data()};
        const auto start = std::chrono::steady_clock::now();
        const int blocks = 30 * kRate / 64;
        for (int b = 0; b < blocks; ++b) {
            for (uint32_t v = 0; v < kVoices; ++v)
                SfzPlayerRenderVoice(player, v, out, 64);
            // Deadlines count from the common start, so rounding and oversleeping do not add up:
            // block 0 ends at 1333 us, block 2 at 4000 us. After an overrun the sleep returns at
            // once and the loop catches up. The product reaches 1.44e12, hence the 64-bit cast.
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(b + 1) * 64 * 1000000 / kRate));
        }
        SfzPlayerGetInfo(player, &info);
    }
    state.counters["late_frames"] = static_cast<double>(info.lateFrames);
    state.counters["streamed_frames"] = static_cast<double>(info.streamedFrames);
    SfzPlayerDestroy(player);
    // Waits while the folder still exists; it is the first local declared and so the last
    // destroyed, after streaming has finished with its files.
    Quillon::sfz::SampleStore::WaitStreamingIdle();
}
BENCHMARK(BM_SfzKitStreamedVoices30s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
