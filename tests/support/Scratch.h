#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>

// Readable failure messages for the framework's text types.
namespace juce
{
inline void PrintTo (const StringArray& lines, std::ostream* os)
{
    *os << "[";
    for (int i = 0; i < lines.size(); ++i)
        *os << (i > 0 ? ", " : "") << "\"" << lines[i].toStdString() << "\"";
    *os << "]";
}
}

namespace dorvel::testing
{
// Sets (or, with nullopt, removes) an environment variable and puts the earlier value
// back when it goes.
class ScopedEnv
{
public:
    ScopedEnv (const char* variable, std::optional<std::string> value) : name (variable)
    {
        if (const char* old = std::getenv (variable))
            previous = std::string (old);
        if (value)
            ::setenv (variable, value->c_str(), 1);
        else
            ::unsetenv (variable);
    }

    ~ScopedEnv()
    {
        if (previous)
            ::setenv (name.c_str(), previous->c_str(), 1);
        else
            ::unsetenv (name.c_str());
    }

    ScopedEnv (const ScopedEnv&) = delete;
    ScopedEnv& operator= (const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

// A folder of its own for one test, removed with everything in it afterwards. A
// named folder sits at a fixed place in this process's data directory, so that a
// test that re-runs in a child process finds the same folder there.
class ScratchFolder
{
public:
    ScratchFolder()
        : root (juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getChildFile ("dorvel-scratch-" + juce::Uuid().toString()))
    {
        root.createDirectory();
    }

    explicit ScratchFolder (const juce::String& name)
        : root (juce::File (juce::String::fromUTF8 (std::getenv ("DORVEL_DATA_DIR"))).getChildFile ("scratch-" + name))
    {
        root.deleteRecursively();
        root.createDirectory();
    }

    ~ScratchFolder() { root.deleteRecursively(); }

    juce::File operator/ (const juce::String& relative) const { return root.getChildFile (relative); }
    const juce::File& file() const noexcept { return root; }

    ScratchFolder (const ScratchFolder&) = delete;
    ScratchFolder& operator= (const ScratchFolder&) = delete;

private:
    juce::File root;
};

// Collects every logged message while it is the current logger.
class CapturingLogger : public juce::Logger
{
public:
    CapturingLogger() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (previous); }

    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> hold (mutex);
        lines.add (message);
    }

    juce::StringArray messages() const
    {
        const std::lock_guard<std::mutex> hold (mutex);
        return lines;
    }

    int countContaining (const juce::String& text) const
    {
        int n = 0;
        for (const auto& line : messages())
            n += line.contains (text) ? 1 : 0;
        return n;
    }

    void clear()
    {
        const std::lock_guard<std::mutex> hold (mutex);
        lines.clear();
    }

private:
    juce::Logger* previous;
    mutable std::mutex mutex;
    juce::StringArray lines;
};

inline int permissionsOf (const juce::File& file)
{
    struct stat info {};
    if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return -1;
    return static_cast<int> (info.st_mode & 07777);
}

inline void setPermissions (const juce::File& file, int mode)
{
    ::chmod (file.getFullPathName().toRawUTF8(), static_cast<mode_t> (mode));
}

inline juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}

inline std::string textOf (const juce::File& file)
{
    const auto block = bytesOf (file);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

// Inside a child process that a death test started: report a failed check on standard
// error and end the child with status 1 (the parent then shows the message).
#define DORVEL_CHILD_CHECK(condition)                                                          \
    do                                                                                        \
    {                                                                                         \
        if (! (condition))                                                                    \
        {                                                                                     \
            std::fprintf (stderr, "child check failed at line %d: %s\n", __LINE__, #condition); \
            std::fflush (stderr);                                                             \
            std::_Exit (1);                                                                   \
        }                                                                                     \
    } while (false)

#define DORVEL_CHILD_DONE()   \
    do                        \
    {                         \
        std::fflush (nullptr); \
        std::_Exit (0);       \
    } while (false)
}
