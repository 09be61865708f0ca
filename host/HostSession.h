#pragma once

#include "host/HostOptions.h"

namespace dorvel::host
{
// One whole run of the stand-in host: load the plug-in, restore its state, set
// its parameters, prepare it, play the input through it, save its state, write
// the output and print a summary on standard output. Must be called on the
// message thread. Failures are printed on standard error; the result is the
// exit status (0 done, 1 failed).
int runSession (const HostOptions&);

// The bundle used when none is given: the Sonivane bundle of the build this
// program belongs to.
juce::File defaultPluginBundle();
}
