// template_check.cpp - parsing a template the way the launcher expands it, and refusing what it would not expand.
#include "pack/build/template_check.h"

#include <algorithm>
#include <vector>

#include "format/names.h"
#include "format/template_keys.h"
#include "pack/support/errors.h"
#include "pack/support/text.h"

namespace pack {

namespace {

// Splits a directory template into its {KEY} placeholders and throws Error for what a launcher
// could not expand. placeholdersOf is the one parser: checkTemplate, checkTemplateTexts and
// defaultPrune all go through it, so each of them throws on unbalanced braces. Only checkTemplate
// refuses unknown keys; the other two pass over them. What a key may do comes from the startsPath
// and changing flags of kTemplateKeys, which also feeds the key lists in messages and help.
// Nothing is kept between calls.
std::string upper(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 characters pass
        // through intact.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The launcher's key of that name (matched without regard to case), or null.
const TemplateKeyInfo* keyNamed(const std::string& key) {
    // Only the asked name is folded, so an entry of the table is found only if its own name is in
    // upper case: "temp" becomes "TEMP" and is compared as that.
    std::string wanted = upper(key);
    for (const TemplateKeyInfo& entry : kTemplateKeys) {
        if (wanted == entry.name) return &entry;
    }
    return nullptr;
}

// One {KEY} of a template. The key is kept as the user spelled it, without braces; it may be empty
// or unknown until checkTemplate has looked at it.
struct Placeholder {
    size_t start;  // of the '{'
    std::string key;
};

// Never returns, so the code after a call can rely on the fault being absent.
[[noreturn]] void refuse(const std::string& spec, const std::string& fault) {
    throw Error("template '" + printable(spec) + "': " + fault);
}

// Scans once, with inside and start remembering the open brace. "{A}x{B}" gives {0, "A"} and {4,
// "B"}. An empty "{}" is returned with an empty key, since judging keys is left to the caller.
std::vector<Placeholder> placeholdersOf(const std::string& spec) {
    std::vector<Placeholder> found;
    bool inside = false;
    size_t start = 0;
    for (size_t i = 0; i < spec.size(); ++i) {
        char c = spec[i];
        if (c == '{') {
            if (inside) {
                // Positions in the messages count bytes from 1, hence the + 1 on both indexes.
                refuse(spec, "a '{' at position " + std::to_string(i + 1) + " inside the placeholder opened at " +
                                 std::to_string(start + 1) + " (braces do not nest)");
            }
            inside = true;
            start = i;
        } else if (c == '}') {
            if (!inside) {
                refuse(spec, "a '}' at position " + std::to_string(i + 1) +
                                 " without its '{' (braces only mark keys; there is no escape)");
            }
            inside = false;
            // The length leaves out both braces: for "{PID}" start is 0 and i is 4, which gives 3
            // characters.
            found.push_back({start, spec.substr(start + 1, i - start - 1)});
        }
    }
    if (inside) refuse(spec, "the '{' at position " + std::to_string(start + 1) + " has no '}'");
    return found;
}

// "{TEMP} {PROGRAM} ...": the keys that pass wanted, in the table's order.
std::string keyList(bool (*wanted)(const TemplateKeyInfo&)) {
    // wanted is a plain function pointer, so a lambda passed here cannot capture anything.
    std::string list;
    for (const TemplateKeyInfo& entry : kTemplateKeys) {
        if (wanted(entry)) list += std::string(list.empty() ? "" : " ") + "{" + entry.name + "}";
    }
    return list;
}

std::string keyList() {
    return keyList([](const TemplateKeyInfo&) { return true; });
}

// "{TEMP}, {PROGRAM}, ... or": the keys a template may start with.
std::string folderKeyList() {
    std::string list = keyList([](const TemplateKeyInfo& entry) { return entry.startsPath; });
    // The search resumes at space + 2, behind the ", " just written. From space + 1 it would find
    // the inserted space again and never end.
    for (size_t space = list.find(' '); space != std::string::npos; space = list.find(' ', space + 2)) {
        list.replace(space, 1, ", ");
    }
    return list;
}

// For Windows this takes a drive with its backslash ("C:\x") or a share ("\\server"). "C:x" and
// "\x" do not count, because they depend on the current folder or drive.
bool startsAbsolute(const std::string& spec, Target target) {
    if (!isWindows(target)) return !spec.empty() && spec[0] == '/';
    bool drive = spec.size() >= 3 && ((spec[0] >= 'A' && spec[0] <= 'Z') || (spec[0] >= 'a' && spec[0] <= 'z')) &&
                 spec[1] == ':' && spec[2] == '\\';
    bool share = spec.compare(0, 2, "\\\\") == 0;
    return drive || share;
}

}  // namespace

std::string defaultTemplate(Target target) {
    return target == Target::Windows ? "{CACHE_DIR}\\{PRODUCT}\\{VERSION}-{IDENTITY}"
                                     : "{CACHE_DIR}/{PRODUCT}/{VERSION}-{IDENTITY}";
}

void checkTemplate(const std::string& spec, Target target) {
    if (spec.empty()) {
        // Handled before parsing, because an empty template has no placeholder to blame and the
        // useful answer is the default.
        throw Error("template '': --spec is empty; leave it out for the default " + defaultTemplate(target));
    }
    std::vector<Placeholder> placeholders = placeholdersOf(spec);
    for (const Placeholder& placeholder : placeholders) {
        if (placeholder.key.empty()) refuse(spec, "an empty key {} (the keys: " + keyList() + ")");
        if (keyNamed(placeholder.key) == nullptr) {
            refuse(spec, "unknown key {" + printable(placeholder.key) + "} (the keys: " + keyList() + ")");
        }
    }
    // Only a placeholder at offset 0 can start the path: in "x{TEMP}" it is at 1, so first stays
    // null and the template must be absolute by itself. The loop above has already refused unknown
    // keys.
    const TemplateKeyInfo* first = placeholders.empty() || placeholders[0].start != 0
                                       ? nullptr
                                       : keyNamed(placeholders[0].key);
    bool folderKeyFirst = first != nullptr && first->startsPath;
    if (!folderKeyFirst && !startsAbsolute(spec, target)) {
        refuse(spec, "it must start with " + folderKeyList() + " or an absolute path (" +
                         (target == Target::Windows ? "C:\\..." : "/...") +
                         "); a relative one would unpack below whatever folder the launcher is started from");
    }
    if (target == Target::Windows && spec.find('/') != std::string::npos) {
        refuse(spec, "a '/' in a Windows template; its folders are separated with '\\'");
    }
}

namespace {

// Why text is no folder name on the target, for the message; format/names.cpp
// decides.
std::string folderNameFault(const std::string& text, const std::u16string& units, bool windows) {
    // The order of these tests matters: text.back() further down needs a text that is not empty.
    if (text.empty()) return "it is empty";
    if (text == "." || text == "..") return "it is '" + text + "', which names a folder on the way";
    if (text.find('/') != std::string::npos || (windows && text.find('\\') != std::string::npos)) {
        return "it holds a folder separator";
    }
    // The unsigned type keeps UTF-8 bytes from 0x80 up from turning negative and passing for
    // control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return "it holds a control character";
    }
    // The limit is counted in the target's own unit: "é" is one UTF-16 unit on Windows but two
    // bytes elsewhere.
    size_t length = windows ? units.size() : text.size();
    if (length > kMaxComponentLength) {
        return "it is " + std::to_string(length) + (windows ? " UTF-16 units" : " bytes") + " long, more than " +
               std::to_string(kMaxComponentLength);
    }
    if (windows && text.find_first_of("<>:\"|?*") != std::string::npos) {
        return "it holds one of < > : \" | ? *, which Windows does not allow in a name";
    }
    if (windows && (text.back() == '.' || text.back() == ' ')) {
        return "it ends in a dot or a space, which Windows drops (the tree would land in another folder)";
    }
    // Reached by elimination, when none of the tests above explains the refusal.
    return windows ? "it is a device name (CON, NUL, COM1, ...)" : "it cannot be a folder name";
}

}  // namespace

void checkTemplateTexts(const std::string& spec, Target target, const std::vector<TemplateText>& texts) {
    std::vector<Placeholder> placeholders = placeholdersOf(spec);
    bool windows = isWindows(target);
    for (const TemplateText& text : texts) {
        // The template's key is folded but text.key is not, so callers must give it in upper case.
        bool used = std::any_of(placeholders.begin(), placeholders.end(),
                                [&](const Placeholder& p) { return upper(p.key) == text.key; });
        // A text the template does not use may hold anything, such as a product name with a slash
        // beside a literal folder in --spec.
        if (!used) continue;
        std::u16string units = utf8ToUtf16(text.text).value_or(u"");
        if (isAcceptableFolderName(reinterpret_cast<const uint16_t*>(units.data()), units.size(),
                                   windows ? kWindowsNameRules : kPosixNameRules)) {
            continue;
        }
        throw Error(text.option + " '" + printable(text.text) + "' cannot be one folder name on " +
                    (windows ? "Windows" : "Linux") + ", where the template puts it as {" + text.key +
                    "}: " + folderNameFault(text.text, units, windows) +
                    "; give the folder literally in --spec (--spec '" +
                    (windows ? "{CACHE_DIR}\\MyApp\\{VERSION}" : "{CACHE_DIR}/MyApp/{VERSION}") +
                    "') and keep the text for the version record");
    }
}

std::string templateKeysHelp() {
    std::string paragraph = "The launcher unpacks below the template --spec; its keys: " +
                            keyList([](const TemplateKeyInfo& entry) { return entry.startsPath; }) +
                            " (paths, one of which or an absolute path starts the template) " +
                            keyList([](const TemplateKeyInfo& entry) { return !entry.startsPath; }) + ".";
    std::string text = "\n";
    size_t lineStart = text.size();
    size_t wordStart = 0;
    while (wordStart < paragraph.size()) {
        size_t wordEnd = paragraph.find(' ', wordStart);
        if (wordEnd == std::string::npos) wordEnd = paragraph.size();
        std::string word = paragraph.substr(wordStart, wordEnd - wordStart);
        // The 1 is the space before the word: a line of 70 columns still takes a word of 8 (79)
        // but not one of 9. The first condition keeps an overlong word from leaving an empty line
        // before it.
        if (text.size() > lineStart && text.size() - lineStart + 1 + word.size() > 79) {
            text += "\n";
            lineStart = text.size();
        } else if (text.size() > lineStart) {
            text += " ";
        }
        text += word;
        // After the last word this is one past the end of the paragraph, which ends the loop.
        wordStart = wordEnd + 1;
    }
    return text + "\n";
}

// Looks at the last folder only. "{CACHE_DIR}/{PRODUCT}/{VERSION}" is judged by "{VERSION}" and
// gives true, while "{CACHE_DIR}/{VERSION}/app" is judged by "app" and gives false.
bool defaultPrune(const std::string& spec, Target target) {
    char separator = target == Target::Windows ? '\\' : '/';
    size_t last = spec.find_last_of(separator);
    std::string lastFolder = last == std::string::npos ? spec : spec.substr(last + 1);
    for (const Placeholder& placeholder : placeholdersOf(lastFolder)) {
        const TemplateKeyInfo* key = keyNamed(placeholder.key);
        if (key != nullptr && key->changing) return true;
    }
    return false;
}

}  // namespace pack
