/*
 * Turns a rack into a JSON document and back, and keeps such documents as files in the user's
 * preset folder. Saving collects each slot's description, labels, state and parameter values,
 * checks that the text parses, writes it to a temporary file, moves that into place and reads it
 * back. Loading checks the file and its version; applying the result builds the whole list of
 * slots before the chain is touched, and an entry that cannot be loaded becomes a placeholder with
 * a reported problem. Text from a document is checked before the XML parser sees it.
 */
#include "rack/RackPreset.h"

#include "rack/Base64Block.h"
#include "rack/ComponentLog.h"
#include "rack/DataDirectory.h"
#include "rack/ParamAccess.h"
#include "rack/Platform.h"
#include "rack/PluginCall.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"
#include "rack/WholeFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace dorvel::RackPreset
{
namespace
{
    constexpr ComponentLog log { "RackPreset" };

    // fileFor appends this and userPresetNames both searches for it and strips it, so a listed
    // name leads back to its file.
    const juce::String fileSuffix (".dorvel.json");

    // A member of another type reads like a missing one: a number under "preset_name" gives empty
    // text, not its digits.
    juce::String textMember (const juce::var& object, const juce::Identifier& name)
    {
        const auto v = object.getProperty (name, {});
        return v.isString() ? v.toString() : juce::String();
    }

    // Booleans and numbers count, with zero as false and 0.5 as true. Text does not: "true" in
    // quotes reads as false, as does a missing member.
    bool flagMember (const juce::var& object, const juce::Identifier& name)
    {
        const auto v = object.getProperty (name, {});
        if (v.isBool() || v.isInt() || v.isInt64())
            return (bool) v;
        if (v.isDouble())
            return (double) v != 0.0;
        return false;
    }

    juce::String quoted (const juce::String& name)
    {
        return "\"" + name + "\"";
    }

    //==============================================================================
    // On top of the shared XML guard, a saved description names characters only:
    // its references are the five named ones or character references (at most 7
    // digits) to a character other than 0 and the surrogates, so every text read
    // from it is sound Unicode. Any other '&' (in a comment, say) refuses the text.
    bool referencesNameCharacters (const std::string& s)
    {
        for (auto at = s.find ('&'); at != std::string::npos; at = s.find ('&', at + 1))
        {
            const auto end = s.find (';', at);
            if (end == std::string::npos)
                return false;
            const auto reference = s.substr (at + 1, end - at - 1);
            if (reference == "amp" || reference == "lt" || reference == "gt" || reference == "quot"
                || reference == "apos")
                continue;

            if (reference.empty() || reference[0] != '#')
                return false;
            // Only a lower-case x marks hexadecimal. "&#x41;" leaves the digits "41" and gives 65;
            // "&#X41;" is read as decimal and fails at the X.
            const bool hex = reference.size() > 1 && reference[1] == 'x';
            const auto digits = reference.substr (hex ? 2 : 1);
            if (digits.empty() || digits.size() > 7)
                return false;
            // Seven digits cannot overflow 32 bits: the largest hexadecimal value is 0xFFFFFFF, or
            // 268,435,455. The range check after the loop therefore sees the true value.
            juce::uint32 value = 0;
            for (auto c : digits)
            {
                const auto d = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) c);
                // The digit lookup also accepts a to f, so a decimal reference has to refuse
                // values above 9 itself.
                if (d < 0 || (! hex && d > 9))
                    return false;
                value = value * (hex ? 16u : 10u) + (juce::uint32) d;
            }
            if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
                return false;
        }
        return true;
    }

    // Nine digits reach at most 999,999,999, which fits in 32 bits with either sign. " -2 " passes
    // after trimming; an empty text, a lone "-" and "+2" do not.
    bool isSmallInteger (const juce::String& text)
    {
        const auto t = text.trim();
        const auto digits = t.startsWithChar ('-') ? t.substring (1) : t;
        return digits.isNotEmpty() && digits.length() <= 9 && digits.containsOnly ("0123456789");
    }

    //==============================================================================
    juce::var nameToTextObject (juce::AudioPluginInstance& instance, const AuValueStrings::Table* table)
    {
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        for (auto& row : ParamAccess::snapshot (instance, table))
            if (row.name.isNotEmpty()) // an unnamed parameter has no key that reads back
                o->setProperty (row.name, row.text);
        // The var takes its own reference to the object before the local pointer lets go of it.
        return o.get();
    }

    // The largest preset file read: sixteen slots whose plug-ins keep large states
    // fit many times over, while a file no rack wrote is refused before it fills memory.
    constexpr juce::int64 maxPresetFileBytes = 256 * 1024 * 1024;

    // The file's text; a file that is not a regular file of the folder (a link, a
    // FIFO, a device) or is too large gives the reason in `refusal`.
    juce::String readText (const juce::File& file, juce::String& refusal)
    {
        juce::MemoryBlock bytes;
        refusal = readWholeFile (file, maxPresetFileBytes, bytes, Links::refuse);
        // An empty file also gives empty text, so callers have to test `refusal`, not the text, to
        // tell a failure.
        if (refusal.isNotEmpty())
            return {};
        return textFromUntrustedBytes (bytes.getData(), bytes.getSize());
    }

    juce::String writeError (const juce::File& file, const juce::String& reason)
    {
        auto text = "could not write rack preset to " + file.getFullPathName();
        if (reason.isNotEmpty())
            text << ": " << reason;
        return text;
    }
}

//==============================================================================
juce::var slotVar (const juce::PluginDescription& description, const juce::String& presetName, bool bypassed,
                   const juce::MemoryBlock* state, const juce::var& params, bool presetEdited,
                   const juce::var& exactValues)
{
    juce::DynamicObject::Ptr slot = new juce::DynamicObject();

    juce::String plugin;
    if (auto xml = description.createXml())
        plugin = xml->toString (juce::XmlElement::TextFormat().singleLine());
    slot->setProperty ("plugin", plugin);
    slot->setProperty ("preset_name", presetName);
    // Written only when true; flagMember reads the missing member as false, so nothing is lost.
    if (presetEdited)
        slot->setProperty ("preset_edited", true);
    slot->setProperty ("bypassed", bypassed);
    // Anything but an object is left out, which is how toVar passes {} for exact values it has
    // already stored under "params".
    if (SafeJson::isObject (params))
        slot->setProperty ("params", params);
    if (SafeJson::isObject (exactValues))
        slot->setProperty ("exact_params", exactValues);
    slot->setProperty ("state_b64", state != nullptr ? base64Block::encode (*state) : juce::String());
    return juce::var (slot.get());
}

juce::var rackVar (const juce::String& name, double gainDb, double pan, juce::Array<juce::var> slots)
{
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    // Eight slots give version 1 and nine give version 2. The size is read here, before the array
    // is moved into the object below.
    o->setProperty ("version", slots.size() >= 9 ? 2 : 1);
    o->setProperty ("name", name);
    o->setProperty ("output_gain_db", gainDb);
    o->setProperty ("pan", pan);
    o->setProperty ("slots", std::move (slots));
    return o.get();
}

// Describes the chain as it is now. A placeholder is written from the entry it was saved with, so
// a plug-in that could not be loaded keeps its settings; a placeholder without such an entry, and
// a slot without an instance, is left out. The list can therefore be shorter than the chain.
juce::var toVar (RackChain& chain, const juce::String& presetName)
{
    juce::Array<juce::var> list;
    {
        const RackChain::SlotUse use (chain);
        for (auto& info : chain.slots())
        {
            if (info.placeholder)
            {
                // A deep copy, so that changes to the new document do not reach the entry held for
                // the placeholder.
                if (! info.saved.isVoid())
                    list.add (info.saved.clone());
                continue;
            }
            auto* instance = chain.instanceAt (info.index);
            if (instance == nullptr)
                continue;

            juce::MemoryBlock state;
            instance->getStateInformation (state);
            const auto exact = ParamAccess::exactValues (*instance);
            // Without a state, the exact values are all there is to restore from and go under
            // "params". With a state, "params" holds the readable texts and the exact values go
            // under "exact_params". slotFromSaved picks its key by the same rule, so the two have
            // to change together.
            if (state.isEmpty())
                list.add (slotVar (info.description, info.presetName, info.bypassed, &state, exact,
                                   info.presetEdited, {}));
            else
                list.add (slotVar (info.description, info.presetName, info.bypassed, &state,
                                   nameToTextObject (*instance, chain.valueStringsAt (info.index)),
                                   info.presetEdited, exact));
        }
    }

    return rackVar (presetName, (double) chain.outputGainDb(), (double) chain.pan(), std::move (list));
}

// Fills `out` only on success. The text checks run before the parse, and an element with children
// is refused. A channel count such as "2" is kept, while "4294967298", with ten digits, is removed
// before loadFromXml can read it.
bool readDescription (const juce::String& pluginXml, juce::PluginDescription& out)
{
    // The framework writes a description as one element with attributes only.
    if (! SafeJson::isWellFormedUtf8 (pluginXml.toRawUTF8()) || ! isPlainXml (pluginXml, 1)
        || ! referencesNameCharacters (pluginXml.toStdString()))
        return false;
    auto xml = juce::XmlDocument::parse (pluginXml);
    if (xml == nullptr || xml->getNumChildElements() != 0)
        return false;
    // The framework negates channel counts in 32 bits; only plain small
    // numbers reach it (others read as 0).
    for (auto* attribute : { "numInputs", "numOutputs" })
        if (xml->hasAttribute (attribute) && ! isSmallInteger (xml->getStringAttribute (attribute)))
            xml->removeAttribute (attribute);
    juce::PluginDescription description;
    if (! description.loadFromXml (*xml))
        return false;
    out = description;
    return true;
}

std::unique_ptr<RackChain::Slot> slotFromSaved (RackChain& chain, const juce::PluginDescription& description,
                                                const juce::var& saved, juce::String& error)
{
    juce::MemoryBlock state;
    // A state counts only if it decodes and has bytes. Otherwise the buffer is emptied, so that a
    // partly decoded state never reaches createSlot.
    const auto hasState = base64Block::decode (textMember (saved, "state_b64"), state) && state.getSize() > 0;
    if (! hasState)
        state.reset();
    // Mirrors toVar: beside a state the exact values are under "exact_params", without one they
    // are under "params". A damaged state also falls back to "params", where a slot saved with a
    // state has its display texts.
    const auto values = saved.getProperty (hasState ? "exact_params" : "params", {});

    // A null result leaves the reason in `error`; applyFromVar then puts a placeholder in the
    // slot's position.
    auto slot = chain.createSlot (description, state, values, error);
    if (slot != nullptr)
        applySlotLabels (*slot, saved);
    return slot;
}

// Sets all three labels each time. A missing or wrongly typed member becomes empty or false rather
// than leaving the slot's earlier value.
void applySlotLabels (RackChain::Slot& slot, const juce::var& saved)
{
    slot.presetName = textMember (saved, "preset_name");
    slot.presetEdited = flagMember (saved, "preset_edited");
    slot.bypassed.store (flagMember (saved, "bypassed"));
}

// Replaces the whole chain with the document's slots and returns the problems met on the way.
// Problems with single slots do not stop it; a document that is not an object, or a chain that
// changed meanwhile, returns early with the chain, gain and pan untouched. A document without a
// "slots" array gives an empty chain.
juce::StringArray applyFromVar (RackChain& chain, const juce::var& rack, const std::function<bool()>& stillCurrent)
{
    if (! SafeJson::isObject (rack))
        return { "preset is not an object" };

    juce::StringArray problems, dropped;
    std::vector<std::unique_ptr<RackChain::Slot>> next;
    next.reserve ((size_t) RackChain::maxSlots);

    const auto* entries = rack.getProperty ("slots", {}).getArray();
    const int count = entries != nullptr ? entries->size() : 0;
    for (int i = 0; i < count; ++i)
    {
        const auto& entry = entries->getReference (i);

        juce::PluginDescription saved;
        const auto good = readDescription (textMember (entry, "plugin"), saved);
        if (! good)
        {
            saved = {};
            saved.name = "unknown plugin";
        }

        // The cap comes first, so that a document with many slots costs no
        // look-ups for the ones that are dropped anyway.
        if ((int) next.size() >= RackChain::maxSlots)
        {
            // Each earlier entry added exactly one slot, placeholder or not, so the first entry
            // dropped is the one at index maxSlots. Its name is kept for the single message after
            // the loop.
            dropped.add (saved.name);
            continue;
        }

        auto description = saved;
        if (good)
        {
            // The plug-in may now be at another place than when it was saved, so the hold check,
            // the loading and the messages below all use the resolved description.
            description = chain.resolveSaved (saved);
            if (description.fileOrIdentifier != saved.fileOrIdentifier)
                log (saved.name + " was saved at " + saved.fileOrIdentifier + "; loading it from "
                     + description.fileOrIdentifier);
        }

        const auto prefix = "slot " + juce::String (i) + " (" + description.name + "): ";
        std::unique_ptr<RackChain::Slot> slot;
        if (! good)
        {
            problems.add (prefix + "bad plugin description");
            slot = chain.placeholderSlot (description, entry, "bad plugin description", false);
        }
        else if (auto reason = chain.holdReasonFor (description);
                 reason.isNotEmpty())
        {
            // The hold is checked before slotFromSaved, so createSlot is not called for a held
            // plug-in.
            problems.add (prefix + reason);
            slot = chain.placeholderSlot (description, entry, reason, true);
        }
        else
        {
            juce::String error;
            slot = slotFromSaved (chain, description, entry, error);
            if (slot == nullptr)
            {
                problems.add (prefix + error);
                slot = chain.placeholderSlot (description, entry, error, false);
            }
        }

        // slotFromSaved has labelled the slots it made; this also gives placeholders their preset
        // name and bypass state.
        applySlotLabels (*slot, entry);
        next.push_back (std::move (slot));
    }

    if (! dropped.isEmpty())
        problems.add ("slots after " + juce::String (RackChain::maxSlots) + " were dropped: " + dropped.joinIntoString (", "));

    // Asked last, after the slow work of creating plug-ins and right before the chain is replaced.
    // If the answer is no, the slots just built are discarded on return. An empty function means
    // no check.
    if (stillCurrent && ! stillCurrent())
        return { "the chain changed during this call; read chain_state and try again" };

    chain.replaceAll (std::move (next));
    // Gain and pan follow the slots and are limited to their ranges. finiteMember has already
    // turned NaN and infinity into 0, so the limits only ever see ordinary numbers.
    chain.setOutputGainDb (juce::jlimit (RackChain::minOutputGainDb, RackChain::maxOutputGainDb,
                                            finiteMember (rack, "output_gain_db")));
    chain.setPan (juce::jlimit (-1.0f, 1.0f, finiteMember (rack, "pan")));
    return problems;
}

// Gives no version for a missing member, text, a boolean or NaN. A fraction is cut towards zero,
// so 2.7 reads as 2 and 0.5 as 0, which load refuses.
std::optional<juce::int64> versionOf (const juce::var& document)
{
    const auto v = document.getProperty ("version", {});
    if (v.isInt() || v.isInt64())
        return (juce::int64) v;
    if (! v.isDouble())
        return std::nullopt;

    const auto d = (double) v;
    if (std::isnan (d))
        return std::nullopt;
    // As a double, the largest 64-bit integer rounds up to 2^63, one more than fits. Values from
    // there on are clamped, because converting an out-of-range double to an integer is undefined.
    constexpr auto top = (double) std::numeric_limits<juce::int64>::max();
    if (d >= top)
        return std::numeric_limits<juce::int64>::max();
    if (d <= -top)
        return std::numeric_limits<juce::int64>::min();
    return (juce::int64) d;
}

float finiteMember (const juce::var& document, const juce::Identifier& name)
{
    // Narrowed before the test: 1e300 is finite as a double but infinite as a float, and so gives
    // 0, as a missing member does.
    const auto value = (float) (double) document.getProperty (name, 0.0);
    return std::isfinite (value) ? value : 0.0f;
}

//==============================================================================
juce::String presetDirProblem()
{
    // The same test as in userPresetDir, which answers a relative override with an empty File;
    // this gives callers the reason in words. The two tests have to stay alike.
    const auto variable = platform::environment ("DORVEL_RACK_PRESET_DIR");
    if (variable.isNotEmpty() && ! juce::File::isAbsolutePath (variable))
        return "rack preset directory override DORVEL_RACK_PRESET_DIR is not an absolute path";
    return {};
}

juce::File userPresetDir()
{
    const auto variable = platform::environment ("DORVEL_RACK_PRESET_DIR");
    juce::File folder;
    if (variable.isNotEmpty())
    {
        if (! juce::File::isAbsolutePath (variable))
            return {};
        folder = juce::File (variable);
    }
    else
    {
        folder = sonivaneDataDirectory().getChildFile ("RackPresets");
    }
    // Runs on every call, so merely listing or looking up presets creates the folder when it is
    // not there yet.
    folder.createDirectory();
    return folder;
}

// "Lead ?" loses the question mark and then the space, giving "Lead". Different names can thus
// share one file, and saving under either replaces the other's preset unless `replace` is false.
juce::String storedNameOf (const juce::String& presetName)
{
    // Trimmed after the characters go, so that the name as listed is found again.
    return juce::File::createLegalFileName (presetName).trim();
}

juce::File fileFor (const juce::String& presetName)
{
    const auto folder = userPresetDir();
    if (folder == juce::File())
        return {};
    // Joined by hand: the framework's getChildFile takes a leading "~" for a
    // home folder, which would put the file outside the preset folder.
    const auto leaf = storedNameOf (presetName) + fileSuffix;
    return juce::File (folder.getFullPathName() + juce::File::getSeparatorString() + leaf);
}

// Names come from the file names, not from the "name" member inside the documents, and are sorted
// without regard to case. No preset is opened for this.
juce::StringArray userPresetNames()
{
    const auto folder = userPresetDir();
    if (folder == juce::File())
        return {};

    juce::StringArray names;
    for (auto& file : folder.findChildFiles (juce::File::findFiles, false, "*" + fileSuffix,
                                             juce::File::FollowSymlinks::yes))
        names.add (file.getFileName().dropLastCharacters (fileSuffix.length()));
    names.sort (true);
    return names;
}

// Returns a void var with the reason in `error` on failure; on success `error` stays as the caller
// passed it.
juce::var load (const juce::String& presetName, juce::String& error)
{
    const auto file = fileFor (presetName);
    if (file == juce::File() || ! file.existsAsFile())
    {
        error = "rack preset not found: " + presetName;
        return {};
    }

    juce::String refusal;
    const auto text = readText (file, refusal);
    if (refusal.isNotEmpty())
    {
        error = "rack preset " + quoted (presetName) + " could not be read: " + refusal;
        return {};
    }
    juce::var rack;
    const auto parsed = SafeJson::parse (text, rack);
    // Harmless on a failed parse: `rack` is then no object with a version, and the check below
    // refuses it.
    const auto version = versionOf (rack);
    if (parsed.failed() || ! SafeJson::isObject (rack) || ! version || *version < 1 || ! rack.getProperty ("slots", {}).isArray())
    {
        error = "rack preset " + quoted (presetName) + " is not a rack preset file (" + file.getFullPathName() + ")";
        return {};
    }
    // Versions 1 and 2 are the ones rackVar writes. Tested after the general check, so that a
    // damaged file is not reported as a newer one.
    if (*version >= 3)
    {
        error = "rack preset " + quoted (presetName) + " was saved by a newer Sonivane (version "
                + juce::String (*version) + ")";
        return {};
    }
    return rack;
}

juce::File save (RackChain& chain, const juce::String& presetName, juce::String& error)
{
    bool existed = false;
    return save (chain, presetName, true, existed, error);
}

juce::File save (RackChain& chain, const juce::String& presetName, bool replace, bool& existed, juce::String& error)
{
    existed = false;
    const auto file = fileFor (presetName);
    if (file == juce::File())
    {
        error = "no rack preset directory";
        return {};
    }

    // Reading the plug-ins' states runs their code; a throw ends the save with a
    // text instead of reaching the caller.
    juce::var rack;
    if (const auto thrown = pluginCall::thrownBy ([&] { rack = toVar (chain, presetName); }))
    {
        error = pluginCall::withDetail ("a plugin threw while rack preset " + quoted (presetName) + " was saved", *thrown);
        return {};
    }

    const auto text = juce::JSON::toString (rack, false, 15);
    juce::var back;
    // Parsed back before the disk is touched, so a text that cannot be read never takes the place
    // of a good preset.
    if (SafeJson::parse (text, back).failed() || ! back.getProperty ("slots", {}).isArray())
    {
        error = "rack preset " + quoted (presetName) + " did not serialise to a valid preset";
        return {};
    }

    error = writeFileAtomically (file, text, replace, existed);
    // For a taken name that may not be replaced, writeFileAtomically returns an empty text and
    // sets only `existed`, so the message is made here. With `replace` on, `existed` merely tells
    // the caller that an older preset was overwritten.
    if (existed && ! replace)
        error = "rack preset " + quoted (presetName) + " already exists";
    return error.isEmpty() ? file : juce::File();
}

namespace
{
    juce::File temporaryFor (const juce::File& file)
    {
        const auto random = (juce::uint64) juce::Random::getSystemRandom().nextInt64();
        // A sibling file is in the same folder, which the hard link and the rename need, as
        // neither crosses file systems. The name ends in ".tmp-" and hex digits, so
        // userPresetNames does not list a leftover.
        return file.getSiblingFile ("." + file.getFileName() + ".tmp-" + juce::String::toHexString ((juce::int64) random));
    }

    // Puts the written temporary file in place under the file's name only while
    // nothing has that name: a hard link fails when the name is taken, so of two
    // processes creating the same new file exactly one succeeds, and the file is
    // whole from the moment it appears. A file system without hard links falls
    // back to claiming the name with an exclusive create, then the rename.
    // True when the temporary file took the name; `taken` when the name was taken.
    bool createInPlace (const juce::File& temporary, const juce::File& file, bool& taken)
    {
        taken = false;
        const auto from = temporary.getFullPathName(), to = file.getFullPathName();
        // After the link both names lead to the same finished file, and removing the temporary
        // name leaves the preset.
        if (::link (from.toRawUTF8(), to.toRawUTF8()) == 0)
        {
            ::unlink (from.toRawUTF8());
            return true;
        }
        if (errno == EEXIST)
        {
            taken = true;
            return false;
        }
        // O_EXCL makes the open fail if the name exists, even as a link, so the claim has a single
        // winner. Until the rename the name shows an empty file.
        const auto claim = ::open (to.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (claim < 0)
        {
            taken = errno == EEXIST;
            return false;
        }
        ::close (claim);
        if (platform::replaceFile (temporary, file))
            return true;
        // Removing the claimed name keeps a failed save from leaving an empty preset, but unlink
        // can change errno, which the caller turns into its message. The rename's error is
        // therefore kept and restored.
        const auto error = errno;
        ::unlink (to.toRawUTF8());
        errno = error;
        return false;
    }
}

juce::String writeFileAtomically (const juce::File& file, const juce::String& text)
{
    return writeFileAtomicallyVia (file, temporaryFor (file), text);
}

juce::String writeFileAtomically (const juce::File& file, const juce::String& text, bool replace, bool& existed)
{
    return writeFileAtomicallyVia (file, temporaryFor (file), text, replace, existed);
}

juce::String writeFileAtomicallyVia (const juce::File& file, const juce::File& temporary, const juce::String& text)
{
    bool existed = false;
    return writeFileAtomicallyVia (file, temporary, text, true, existed);
}

// `temporary` has to be on the same file system as `file`. An empty result means success, except
// that with `replace` false and `existed` true nothing was written; callers have to look at both.
juce::String writeFileAtomicallyVia (const juce::File& file, const juce::File& temporary, const juce::String& text,
                                     bool replace, bool& existed)
{
    existed = false;
    // Start from an empty file: a leftover of that name (or a link) is removed
    // rather than appended to or written through.
    if (temporary.exists() || temporary.isSymbolicLink())
        temporary.deleteFile();

    bool written = false;
    juce::String status;
    {
        juce::FileOutputStream out (temporary, 16384);
        if (out.failedToOpen())
            return writeError (file, out.getStatus().getErrorMessage());

        // Written as UTF-8 without a byte order mark, and the null line-ending argument leaves
        // line breaks alone. The read-back below compares the text exactly, so a conversion here
        // would make it fail.
        written = out.setPosition (0) && out.truncate().wasOk() && out.writeText (text, false, false, nullptr);
        out.flush();
        // Output is buffered, so a full disk may show only at the flush; the status is asked again
        // after it.
        written = written && out.getStatus().wasOk();
        status = out.getStatus().getErrorMessage();
    } // closed before it is renamed or removed
    if (! written)
    {
        temporary.deleteFile();
        return writeError (file, status);
    }

    // A new name is created exclusively; only a name already taken is replaced.
    bool taken = false;
    if (createInPlace (temporary, file, taken))
    {
        juce::String refusal;
        // A refused read gives empty text, which differs from the preset's text and so is reported
        // here too.
        if (readText (file, refusal) != text)
            return "rack preset " + file.getFullPathName() + " did not read back as written";
        return {};
    }
    existed = taken;
    if (! taken || ! replace)
    {
        // Saved before deleteFile, whose own system calls can overwrite errno.
        const auto error = errno;
        temporary.deleteFile();
        if (taken)
            return {};
        return writeError (file, error != 0 ? juce::String (std::strerror (error))
                                            : juce::String ("the file could not be created"));
    }

    // Cleared first, because createInPlace has just left EEXIST there; a failure that sets no
    // errno would otherwise be reported as "file exists".
    errno = 0;
    if (! platform::replaceFile (temporary, file))
    {
        const auto error = errno;
        temporary.deleteFile();
        return writeError (file, error != 0 ? juce::String (std::strerror (error))
                                            : juce::String ("the file could not be replaced"));
    }

    juce::String refusal;
    if (readText (file, refusal) != text)
        return "rack preset " + file.getFullPathName() + " did not read back as written";
    return {};
}
}
