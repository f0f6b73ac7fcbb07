#pragma once
// The adapter maker: it chooses the VST3 or the VST2 adapter by the plug-in
// file's extension.
#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/AAXWrapper_GUI.h"
#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "aaxwrapper/src/AAXWrapper_Process.h"

