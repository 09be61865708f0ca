/*
 * Finds, reads and checks the chat settings, a JSON file named by an environment variable or else
 * chat.json in the data folder. Loading goes in steps: locate the file, read it within a size
 * limit, parse it, then check the fields of the chosen engine. The first step that fails puts a
 * message in the error field and ends the work. A caller must therefore look at that field first,
 * since other fields may already be filled when it is set.
 */
#include "chat/ChatConfig.h"

#include "rack/DataDirectory.h"
#include "rack/Platform.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"
#include "rack/WholeFile.h"

namespace dorvel
{
namespace
{
    // Far more than any hand-written configuration needs.
    constexpr juce::int64 maxConfigBytes = 1 << 20;

    using platform::environment;

    // A variable set to an empty string counts as not set.
    bool isSet (const char* name)
    {
        return environment (name).isNotEmpty();
    }

    // Leaves problem untouched on success, so a caller can chain several calls and stop at the
    // first that fills it.
    juce::File pathFrom (const juce::var& object, const char* key, juce::String& problem)
    {
        const auto text = object.getProperty (key, {}).toString();
        if (text.isEmpty())
        {
            problem = juce::String (key) + " is missing";
            return {};
        }
        if (! juce::File::isAbsolutePath (text))
        {
            problem = juce::String (key) + " is not an absolute path (\"" + text + "\")";
            return {};
        }
        return juce::File (text);
    }
}

// A relative path in the variable gives an empty File, which load() reports as an error instead of
// falling back to the data folder.
juce::File ChatConfig::file()
{
    if (isSet ("DORVEL_CHAT_CONFIG"))
    {
        const auto path = environment ("DORVEL_CHAT_CONFIG");
        return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
    }
    return sonivaneDataDirectory().getChildFile ("chat.json");
}

bool ChatConfig::validHostedEndpoint (const juce::String& url, bool allowLocalHttp)
{
    if (url.isEmpty() || url.containsAnyOf ("\r\n\t @?#"))
        return false;

    // Without "://" this returns the whole text, hence the separate check that follows.
    const auto scheme = url.upToFirstOccurrenceOf ("://", false, false);
    if (! url.contains ("://"))
        return false;
    const auto rest = url.fromFirstOccurrenceOf ("://", false, false);
    const auto authority = rest.upToFirstOccurrenceOf ("/", false, false);
    const auto host = authority.upToFirstOccurrenceOf (":", false, false);
    if (host.isEmpty())
        return false;

    if (scheme == "https")
        return true;
    // The match is on exact text, so "localhost" is refused even when local HTTP is allowed.
    return scheme == "http" && allowLocalHttp && host == "127.0.0.1";
}

ChatConfig ChatConfig::load()
{
    ChatConfig config;
    const auto source = file();
    if (source == juce::File())
    {
        config.error = "DORVEL_CHAT_CONFIG is not an absolute path";
        return config;
    }
    if (! source.existsAsFile())
    {
        config.error = "no chat configuration at " + source.getFullPathName();
        return config;
    }

    // The user writes this file by hand: it is read as untrusted text, and only
    // as a regular file (a FIFO would hold the rack's construction). In the data
    // folder a link is not followed; a file named by DORVEL_CHAT_CONFIG may be one.
    juce::MemoryBlock bytes;
    juce::var parsed;
    const auto named = isSet ("DORVEL_CHAT_CONFIG");
    if (const auto refusal = readWholeFile (source, maxConfigBytes, bytes, named ? Links::follow : Links::refuse);
        refusal.isNotEmpty())
    {
        config.error = "chat configuration not read: " + refusal;
        return config;
    }
    if (SafeJson::parse (textFromUntrustedBytes (bytes.getData(), bytes.getSize()), parsed).failed()
        || ! parsed.isObject() || parsed.isArray())
    {
        config.error = source.getFullPathName() + " is not readable JSON";
        return config;
    }

    config.engine = parsed.getProperty ("engine", {}).toString();
    if (config.engine == "hosted")
    {
        config.endpoint = parsed.getProperty ("endpoint", {}).toString();
        while (config.endpoint.endsWithChar ('/'))
            config.endpoint = config.endpoint.dropLastCharacters (1);
        config.accessToken = parsed.getProperty ("access_token", {}).toString();
        const auto allow = parsed.getProperty ("allow_local_http", {});
        // Only a JSON true switches this on; the string "true" or the number 1 leaves it off.
        config.allowLocalHttp = allow.isBool() && (bool) allow;

        if (! validHostedEndpoint (config.endpoint, config.allowLocalHttp))
            config.error = "hosted endpoint requires HTTPS (explicit loopback HTTP is development-only)";
        else if (config.accessToken.isEmpty() || config.accessToken.length() > 4096
                 || config.accessToken.containsAnyOf ("\r\n\t "))
            config.error = "hosted account session token is missing or invalid";
        return config;
    }

    if (config.engine == "claude-code")
    {
        // The paths are taken in turn, so the message names the first bad one.
        juce::String problem;
        config.claude = pathFrom (parsed, "claude", problem);
        if (problem.isEmpty())
            config.node = pathFrom (parsed, "node", problem);
        if (problem.isEmpty())
            config.mcpEntry = pathFrom (parsed, "mcp_entry", problem);

        if (problem.isNotEmpty())
            config.error = problem + ", in " + source.getFullPathName();
        else if (! platform::isExecutableFile (config.claude))
            config.error = config.claude.getFullPathName() + " is not a program this computer can run";
        else if (! platform::isExecutableFile (config.node))
            config.error = config.node.getFullPathName() + " is not a program this computer can run";
        else if (! config.mcpEntry.existsAsFile())
            config.error = config.mcpEntry.getFullPathName() + " does not exist";
        else
        {
            // An absent model stays empty, whereas an absent effort becomes "medium".
            config.model = parsed.getProperty ("model", {}).toString();
            config.effort = parsed.getProperty ("effort", {}).toString();
            if (config.effort.isEmpty())
                config.effort = "medium";
        }
        return config;
    }

    // A missing engine field also ends here, reported as an empty name.
    config.error = "unknown engine \"" + config.engine + "\" in " + source.getFullPathName();
    return config;
}
}
