#include <juce_core/juce_core.h>

#include <cstdio>

// Examines one plug-in per run, so that a plug-in that crashes while it is
// examined takes down only this process.
int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fputs ("usage: dorvel_scanner <format> <fileOrIdentifier> [--no-hub] [--switches] [--out <file>]\n", stderr);
        return 2;
    }

    std::fputs ("unknown format\n", stderr);
    return 2;
}
