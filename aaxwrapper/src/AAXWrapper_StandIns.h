#pragma once
// STAND-IN: the VST2 host adapter, until it is built.
// The VST2 adapter made here loads nothing: it reports no vendor, so the
// parameters object refuses it and the instance runs with the master bypass
// alone.
#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/AAXWrapper_GUI.h"
#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "aaxwrapper/src/AAXWrapper_Process.h"

