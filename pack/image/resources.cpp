// resources.cpp - a Windows launcher's .rsrc section: icon group from an .ico file, version record (its file version parsed here), manifest.
#include <string.h>

#include <map>
#include <vector>

#include "pack/support/errors.h"
#include "pack/image/image.h"
#include "pack/image/output.h"
#include "pack/image/read.h"
#include "pack/support/text.h"

namespace pack::image {

// Builds the bytes of a PE .rsrc section in memory and returns them as one string. The parts meet
// in resourceSection: parseIcon splits the .ico into images and a group, versionRecord nests
// blocks made by versionNode, and manifestXml puts the product name into fixed XML. All of them go
// into a map by type and id, which is then laid out as directory tables, data entries and data.
// Text that parseFileVersion refuses with an Error becomes a plain false in numericVersion, so an
// odd version string does not stop the version record.
FourPartVersion parseFileVersion(const std::string& text) {
    FourPartVersion version = {{0, 0, 0, 0}};
    auto refuse = [&]() {
        throw Error("file version '" + printable(text) +
                    "' must be one to four numbers separated by dots, each at most 65535");
    };
    size_t start = 0;
    int part = 0;
    for (;;) {
        size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        std::string digits = text.substr(start, end - start);
        // Refuses a fifth part, an empty part and anything but digits. The limit of five digits
        // also keeps std::stoul from overflowing, since 99999 is the largest number it can be
        // given.
        if (part == 4 || digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            refuse();
        }
        unsigned long value = std::stoul(digits);
        if (value > 65535) refuse();
        version.parts[part++] = static_cast<unsigned>(value);
        // "1.2" stops here and leaves the parts 1, 2, 0, 0. "1.2." goes round once more, finds an
        // empty part after the last dot and is refused.
        if (end == text.size()) break;
        start = end + 1;
    }
    return version;
}

namespace {

// resourceSection uses these type ids as map keys, so their numeric order becomes the order of the
// root directory.
constexpr uint16_t kIcon = 3, kGroupIcon = 14, kVersion = 16, kManifest = 24;
constexpr uint16_t kEnglishUs = 0x409;

// Low byte first whatever the host's byte order: 0x0409 goes out as 09 04.
void append16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value));
    out.push_back(static_cast<char>(value >> 8));
}
void append32(std::string& out, uint32_t value) {
    append16(out, static_cast<uint16_t>(value));
    append16(out, static_cast<uint16_t>(value >> 16));
}
// Counts from the start of out. A version node can therefore be padded on its own, because its
// parent places it at a multiple of 4 too.
void pad4(std::string& out) {
    while (out.size() % 4 != 0) out.push_back('\0');
}

struct IconImages {
    // The raw bytes of each image, in file order; images[i] becomes the icon resource with id i +
    // 1.
    std::vector<std::string> images;
    std::string group;  // GRPICONDIR with the images as resources 1..n
};

// An .ico file: ICONDIR, then 16-byte entries pointing at the images.
IconImages parseIcon(const std::string& ico) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(ico.data());
    // The size test comes first, so the three header fields are read only when all 6 bytes are
    // there.
    if (ico.size() < 6 || get16(data) != 0 || get16(data + 2) != 1 || get16(data + 4) == 0) {
        throw Error("the icon is not an .ico file");
    }
    uint16_t count = get16(data + 4);
    // Three images, for example, need at least 6 + 16 * 3 = 54 bytes. After this test each entry
    // can be read without a further check.
    if (6 + 16ull * count > ico.size()) throw Error("the icon file is cut short");
    IconImages icon;
    append16(icon.group, 0);
    append16(icon.group, 1);
    append16(icon.group, count);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + 6 + 16 * i;
        uint32_t size = get32(entry + 8), offset = get32(entry + 12);
        // Offset and size are 32-bit values from the file whose sum could wrap round. Testing the
        // offset first and then the size against what remains avoids the sum, and the subtraction
        // cannot go below zero.
        if (offset > ico.size() || size > ico.size() - offset || size == 0) throw Error("the icon file is cut short");
        icon.images.push_back(ico.substr(offset, size));
        // A group entry is 14 bytes: the first 12 of the .ico entry, then a 2-byte resource id
        // where the .ico has its 4-byte file offset.
        icon.group.append(reinterpret_cast<const char*>(entry), 12);  // width .. bytes in resource
        append16(icon.group, static_cast<uint16_t>(i + 1));
    }
    return icon;
}

// Text that is not valid UTF-8 becomes a single "?" as a whole, not character by character.
std::u16string wide(const std::string& utf8) { return utf8ToUtf16(utf8).value_or(u"?"); }

// One node of the version record: length, value length, type, key, value, children.
std::string versionNode(const std::u16string& key, const std::string& value, uint16_t valueLength, uint16_t type,
                        const std::vector<std::string>& children) {
    // Room for the three 16-bit header fields. They are filled in at the end, when the length is
    // known.
    std::string node(6, '\0');
    for (char16_t unit : key) append16(node, unit);
    append16(node, 0);
    // The value starts at a multiple of 4. For "Translation", 6 header bytes and 12 units of key
    // with its terminator make 30 bytes, padded to 32.
    pad4(node);
    node += value;
    for (const std::string& child : children) {
        // Padding goes before a child, not after it, so the length stored below ends with the last
        // byte of the last child.
        pad4(node);
        node += child;
    }
    put16(reinterpret_cast<uint8_t*>(&node[0]), static_cast<uint16_t>(node.size()));
    put16(reinterpret_cast<uint8_t*>(&node[2]), valueLength);
    put16(reinterpret_cast<uint8_t*>(&node[4]), type);
    return node;
}

std::string stringValue(const std::u16string& key, const std::string& utf8) {
    std::u16string text = wide(utf8);
    std::string value;
    for (char16_t unit : text) append16(value, unit);
    append16(value, 0);
    // The value length of a text node counts UTF-16 units with the terminator, so "1.0" gives 4
    // although it takes 8 bytes. The binary nodes in versionRecord pass bytes instead.
    return versionNode(key, value, static_cast<uint16_t>(text.size() + 1), 1, {});
}

// "1.2.3" as the two 32-bit halves of a fixed version, or nothing when the
// text is not one to four numbers.
bool numericVersion(const std::string& text, uint32_t& high, uint32_t& low) {
    try {
        // "1.2.3" gives high 0x00010002 and low 0x00030000. A refused text throws before either is
        // assigned, so both keep the caller's values.
        FourPartVersion version = parseFileVersion(text);
        high = version.parts[0] << 16 | version.parts[1];
        low = version.parts[2] << 16 | version.parts[3];
        return true;
    } catch (const Error&) {
        return false;
    }
}

std::string versionRecord(const DescriptorValues& values, const PeSettings& settings) {
    uint32_t fileHigh = 0, fileLow = 0, productHigh, productLow;
    numericVersion(values.fileVersion, fileHigh, fileLow);
    // A file version that is not numeric leaves the zeros set above, and a product version that is
    // not numeric takes over the file's numbers. The string table below still carries both texts
    // as given.
    if (!numericVersion(values.productVersion, productHigh, productLow)) productHigh = fileHigh, productLow = fileLow;
    std::string fixed;
    // Thirteen 32-bit fields in fixed order, 52 bytes in all; that size is the value length of the
    // root node below.
    for (uint32_t field : {0xFEEF04BDu, 0x00010000u, fileHigh, fileLow, productHigh, productLow, 0x3Fu, 0u,
                           0x00040004u /* NT, 32-bit Windows */, 1u /* application */, 0u, 0u, 0u}) {
        append32(fixed, field);
    }
    std::vector<std::string> strings = {
        stringValue(u"CompanyName", settings.companyName),
        stringValue(u"FileDescription", settings.fileDescription),
        stringValue(u"FileVersion", values.fileVersion),
        stringValue(u"InternalName", settings.internalName),
        stringValue(u"LegalCopyright", settings.legalCopyright),
        stringValue(u"OriginalFilename", settings.originalFilename),
        stringValue(u"ProductName", values.product),
        stringValue(u"ProductVersion", values.productVersion),
    };
    // The key spells language and code page in hex: 0409 is kEnglishUs and 04B0 is 1200. It has to
    // agree with the Translation value below.
    std::string table = versionNode(u"040904B0", "", 0, 1, strings);
    std::string stringInfo = versionNode(u"StringFileInfo", "", 0, 1, {table});
    std::string translation;
    append16(translation, kEnglishUs);
    append16(translation, 1200);  // UTF-16
    std::string var = versionNode(u"Translation", translation, 4, 0, {});
    std::string varInfo = versionNode(u"VarFileInfo", "", 0, 1, {var});
    return versionNode(u"VS_VERSION_INFO", fixed, static_cast<uint16_t>(fixed.size()), 0, {stringInfo, varInfo});
}

// Text for XML character data and attribute values: the five special
// characters escaped, characters XML cannot hold replaced by a space.
std::string xmlText(const std::string& utf8) {
    std::string out;
    for (char c : utf8) {
        // Compared as unsigned, because a plain char may be signed and the bytes of a multi-byte
        // UTF-8 character would then count as below 0x20 and be blanked.
        unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F ? ' ' : c;
        }
    }
    return out;
}

}  // namespace

std::string manifestXml(const std::string& product) {
    // Runs with the rights of whoever starts it (unpacking into the user's
    // cache needs no more), declares every Windows from Vista to 11, is
    // long-path aware (a deep cache folder may pass MAX_PATH) and uses the
    // version 6 common controls.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
           "  <description>" + xmlText(product) + "</description>\n"
           "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
           "    <security>\n"
           "      <requestedPrivileges>\n"
           "        <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\n"
           "      </requestedPrivileges>\n"
           "    </security>\n"
           "  </trustInfo>\n"
           "  <compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">\n"
           "    <application>\n"
           "      <supportedOS Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"/>\n"
           "      <supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>\n"
           "      <supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>\n"
           "      <supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>\n"
           "      <supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>\n"
           "    </application>\n"
           "  </compatibility>\n"
           "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
           "    <windowsSettings>\n"
           "      <longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>\n"
           "    </windowsSettings>\n"
           "  </application>\n"
           "  <dependency>\n"
           "    <dependentAssembly>\n"
           "      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"\n"
           "                        processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>\n"
           "    </dependentAssembly>\n"
           "  </dependency>\n"
           "</assembly>\n";
}

// sectionRva must be the address the section finally gets, because the data entries hold image
// addresses. Moving the section means building it again.
std::string resourceSection(const DescriptorValues& values, const PeSettings& settings, uint32_t sectionRva) {
    IconImages icon = parseIcon(settings.icon);
    // type -> id -> data, in the ascending order the directory needs.
    std::map<uint16_t, std::map<uint16_t, std::string>> resources;
    // These ids must match the ones parseIcon wrote into the group, which finds its images by
    // them.
    for (size_t i = 0; i < icon.images.size(); ++i) resources[kIcon][static_cast<uint16_t>(i + 1)] = icon.images[i];
    resources[kGroupIcon][1] = icon.group;
    resources[kVersion][1] = versionRecord(values, settings);
    resources[kManifest][1] = manifestXml(values.product);

    // Directory tables first (root, one per type, one language table per
    // resource), then the data entries, then the data.
    size_t leaves = 0;
    for (const auto& type : resources) leaves += type.second.size();
    // A table is a 16-byte header and 8 bytes per entry. With a one-image icon there are 4 types
    // and 4 leaves: type tables start at 48, language tables at 48 + 4 * 24 = 144, data entries at
    // 144 + 4 * 24 = 240 and data at 240 + 4 * 16 = 304.
    uint32_t typeTables = 16 + 8 * static_cast<uint32_t>(resources.size());
    uint32_t languageTables = typeTables;
    for (const auto& type : resources) languageTables += 16 + 8 * static_cast<uint32_t>(type.second.size());
    uint32_t dataEntries = languageTables + static_cast<uint32_t>(leaves) * 24;
    uint32_t dataStart = static_cast<uint32_t>(alignUp(dataEntries + leaves * 16, 8));

    auto directory = [](std::string& out, uint16_t entries) {
        append32(out, 0);
        append32(out, 0);
        append32(out, 0);
        append16(out, 0);
        append16(out, entries);
    };
    std::string tables, entries, blobs;
    directory(tables, static_cast<uint16_t>(resources.size()));
    uint32_t nextType = typeTables, nextLanguage = languageTables, leaf = 0;
    for (const auto& type : resources) {
        append32(tables, type.first);
        // The high bit marks an offset that leads to another table; without it the offset leads to
        // a data entry. Both count from the start of the section.
        append32(tables, 0x80000000u | nextType);
        nextType += 16 + 8 * static_cast<uint32_t>(type.second.size());
    }
    // The two levels are filled side by side but kept in separate strings, so that each ends up
    // contiguous, as the offsets computed above expect.
    std::string typeLevel, languageLevel;
    for (const auto& type : resources) {
        directory(typeLevel, static_cast<uint16_t>(type.second.size()));
        for (const auto& resource : type.second) {
            append32(typeLevel, resource.first);
            append32(typeLevel, 0x80000000u | nextLanguage);
            nextLanguage += 24;
            directory(languageLevel, 1);
            append32(languageLevel, kEnglishUs);
            append32(languageLevel, dataEntries + 16 * leaf++);
            // Unlike the table offsets, this is an address in the image, hence sectionRva. The
            // size after it leaves out the padding added to the blob.
            append32(entries, sectionRva + dataStart + static_cast<uint32_t>(blobs.size()));
            append32(entries, static_cast<uint32_t>(resource.second.size()));
            append32(entries, 0);
            append32(entries, 0);
            blobs += resource.second;
            while (blobs.size() % 8 != 0) blobs.push_back('\0');
        }
    }
    std::string section = tables + typeLevel + languageLevel + entries;
    section.resize(dataStart, '\0');
    return section + blobs;
}

}  // namespace pack::image
