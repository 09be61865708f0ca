#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// The product's folders on the user's computer. Every part that keeps files asks
// these instead of building paths of its own. Neither function creates its folder.

// The data directory: the absolute path in DORVEL_DATA_DIR, else the product's folder
// in the user's application-data folder. The first call in a process (from any
// thread; concurrent first callers wait) carries the earlier folder's data across.
// The environment is read on every call.
juce::File sonivaneDataDirectory();

// The logs directory: "Logs" inside an absolute DORVEL_DATA_DIR, else the product's
// logs folder. Never migrates.
juce::File sonivaneLogsDirectory();

// DORVEL_DATA_DIR holds an absolute path (a relative one is ignored as if unset).
bool dataDirectoryOverridden();

// The earlier product's data folder; only ever read.
juce::File legacyDataDirectory();

// The once-per-process migration that sonivaneDataDirectory runs: copies the earlier
// folder's entries into the data directory unless DORVEL_DATA_DIR chose the folder.
void migrateLegacyDataDirectory();

// Copies each known entry (rack presets, plug-in cards, the chat configuration, the
// scan lists) that exists in `from` and is missing in `to`, under the system-wide
// migration lock, waiting at most lockTimeoutMs for it. An entry appears under its
// final name complete or not at all, with the permission bits it had. True when at
// least one entry was carried across.
bool migrateLegacyDataDirectory (const juce::File& from, const juce::File& to, int lockTimeoutMs);

// The entries carried across, in the order they are tried.
const juce::StringArray& legacyEntryNames();

// The name of the system-wide lock the copy holds.
const juce::String& migrationLockName();
}
