#pragma once
// A share in the process-wide logger held by each effect instance.
//
// Destroying an instance releases the logger, so that the next instance starts
// from a fresh one and reads "log.conf" again. Released unconditionally, the
// logger would be deleted while other instances, or the audio thread running
// them, still log through it; so each instance holds a share and only the last
// share released destroys the logger. Taking and releasing shares is
// serialised by one mutex, so a share taken while the last one is being
// released waits and then sees a fresh logger, never a dying one.
//
// Code that logs without a share (describing the bundle) must not run while the
// last instance goes away; hosts describe before they create instances.
class AAXWrapper_LogReference {
public:
    AAXWrapper_LogReference();
    ~AAXWrapper_LogReference();
    AAXWrapper_LogReference(const AAXWrapper_LogReference&) = delete;
    AAXWrapper_LogReference& operator=(const AAXWrapper_LogReference&) = delete;

    // Shares held in this image.
    static int Count();
};
