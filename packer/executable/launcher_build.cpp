#include "packer/executable/launcher_build.h"
#include "packer/host/host_system.h"
#include "packer/executable/icon_set.h"
#include "packer/executable/little_endian.h"
#include "packer/executable/pe_file.h"
#include "packer/executable/pe_layout.h"
#include "packer/failure.h"
#include "packer/executable/resource_section.h"
#include "packer/text/unicode_text.h"

#include "base/build_text_slots.h"
#include "base/packed_format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t RT_ICON = 3, RT_RCDATA = 10, RT_GROUP_ICON = 14, RT_VERSION = 16, RT_MANIFEST = 24;
constexpr std::uint32_t ATTACHED_DATA_ID = ONEFILE_ATTACHED_DATA_RESOURCE;
constexpr std::uint32_t SPLASH_IMAGE_ID = ONEFILE_SPLASH_IMAGE_RESOURCE;
constexpr std::uint32_t TEXT_SLOTS_ID = ONEFILE_TEXT_SLOTS_RESOURCE;

using namespace pe_layout;
constexpr std::uint32_t RESOURCE_SECTION_CHARACTERISTICS = 0x40000040;  // initialised data, readable
constexpr char RESOURCE_SECTION_NAME[] = ".rsrc";
// A stretch of UTF-16 text reserved in the image. It begins with `marker` until it is filled, and
// `units` is its capacity including the closing NUL.
struct TextSlot {
    const char *marker;
    std::size_t units;
};
constexpr TextSlot COMPANY_SLOT{ONEFILE_COMPANY_SLOT_MARKER, ONEFILE_COMPANY_SLOT_UNITS},
    PRODUCT_SLOT{ONEFILE_PRODUCT_SLOT_MARKER, ONEFILE_PRODUCT_SLOT_UNITS},
    VERSION_SLOT{ONEFILE_VERSION_SLOT_MARKER, ONEFILE_VERSION_SLOT_UNITS},
    TARGET_SPEC_SLOT{ONEFILE_TARGET_SPEC_SLOT_MARKER, ONEFILE_TARGET_SPEC_SLOT_UNITS},
    DATA_ID_SLOT{ONEFILE_DATA_ID_SLOT_MARKER, ONEFILE_DATA_ID_SLOT_UNITS},
    PROGRAM_SLOT{ONEFILE_PROGRAM_SLOT_MARKER, ONEFILE_PROGRAM_SLOT_UNITS};
// Image sizes, section sizes and resource sizes are all 32-bit fields.
constexpr std::uint64_t ADDRESS_SPACE_END = std::uint64_t{1} << 32;

// The alignment must not be zero, which load_launcher_image makes sure of for both alignments of
// the image. 0x1234 aligned to 0x200 gives 0x1400; an aligned value stays as it is.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// The launcher image in memory and where its new resource section goes.
struct LauncherImage {
    // The offsets below are file offsets into these bytes. They hold for the finished head too,
    // because slots and fields are changed in place and everything new is appended.
    std::string bytes;
    std::uint64_t coff_offset;  // the COFF file header, just after "PE\0\0"
    std::uint64_t optional_offset;
    std::uint64_t checksum_offset;
    std::uint64_t subsystem_offset;
    // The first byte after the existing section table.
    std::uint64_t new_section_header;
    std::uint32_t file_alignment, section_alignment;
    std::uint32_t section_rva;  // of the resource section
};

// The project links the image with room for one more section header, stripped, without
// resources or signature; anything else means a damaged installation.
LauncherImage load_launcher_image(const fs::path &path)
{
    PeFile pe(path);
    auto fail_damaged = [&](const std::string &why) {
        fail("launcher image " + utf8_of(path) + " is damaged (" + why + "); reinstall onefile-pack");
    };
    if (pe.machine != PE_MACHINE_AMD64 || (pe.characteristics & PE_FILE_DLL) || pe.file_alignment == 0 ||
        pe.section_alignment == 0)
        fail_damaged("not an x64 executable");
    if (pe.subsystem != PE_SUBSYSTEM_WINDOWS_GUI)
        fail_damaged("not linked for the GUI subsystem");
    if (pe.symbol_table_offset != 0 || pe.directories[PE_DIRECTORY_RESOURCE].size != 0 ||
        pe.directories[PE_DIRECTORY_SECURITY].size != 0)
        fail_damaged("symbols, resources or a signature present");
    std::uint64_t raw_end = 0, first_raw = UINT64_MAX, virtual_end = 0;
    for (const PeSection &s : pe.sections) {
        // A section without file data, such as zero-initialised memory, has no place in the file
        // but still takes up addresses, so it counts for `virtual_end` alone.
        if (s.raw_size > 0) {
            raw_end = std::max<std::uint64_t>(raw_end, std::uint64_t{s.raw_offset} + s.raw_size);
            first_raw = std::min<std::uint64_t>(first_raw, s.raw_offset);
        }
        virtual_end = std::max<std::uint64_t>(virtual_end, std::uint64_t{s.virtual_address} +
                                                               std::max(s.virtual_size, s.raw_size));
    }
    // The new section is appended at the end of the file, so the existing ones must reach exactly
    // there. A file shorter than its section table claims is refused too.
    if (raw_end != pe.file_size)
        fail_damaged("data after the last section");
    LauncherImage image;
    image.new_section_header = pe.section_table_offset + SECTION_HEADER_SIZE * pe.sections.size();
    // The new header must end both within the declared header size and before the data of the
    // first section, or it would overwrite that data.
    if (image.new_section_header + SECTION_HEADER_SIZE > std::min<std::uint64_t>(pe.size_of_headers, first_raw))
        fail_damaged("no room for another section header");
    image.bytes = pe.read(0, pe.file_size);
    // The room must also be all zeros. head_of_executable relies on this, as it leaves some bytes
    // of the new header untouched. If only zeros follow, the search gives npos, which passes.
    if (image.bytes.find_first_not_of('\0', image.new_section_header) < image.new_section_header + SECTION_HEADER_SIZE)
        fail_damaged("no room for another section header");
    image.optional_offset = pe.optional_offset;
    image.checksum_offset = pe.checksum_offset;
    image.subsystem_offset = pe.subsystem_offset;
    // The COFF header is 20 bytes long and ends where the optional header begins.
    image.coff_offset = pe.optional_offset - 20;
    image.file_alignment = pe.file_alignment;
    image.section_alignment = pe.section_alignment;
    // The first free address after all sections: if the last ends at 0x6234 and the alignment is
    // 0x1000, the resources go to 0x7000.
    image.section_rva = static_cast<std::uint32_t>(align_up(virtual_end, pe.section_alignment));
    return image;
}

// Where the slot marked `marker` lies in `image`; it must be there exactly once.
std::size_t find_text_slot(const std::string &image, const char *marker, std::size_t slot_units)
{
    // The image holds the marker as little-endian UTF-16, so each ASCII character is followed by a
    // zero byte.
    std::string needle;
    for (const char *c = marker; *c; c++)
        needle += std::string{*c, '\0'};
    std::size_t at = image.find(needle);
    // A second match would leave open which one the launcher reads, so it is refused like a
    // missing slot. The last test keeps the whole slot inside the image.
    if (at == std::string::npos || image.find(needle, at + 1) != std::string::npos ||
        at + 2 * slot_units > image.size())
        fail("an image of the installation lacks the text slot \"" + std::string(marker + 1) +
             "\"; reinstall onefile-pack");
    return at;
}

// Puts `text` into the slot at `at`, NUL-filled to the slot's capacity.
void fill_text_slot(std::string &image, std::size_t at, std::size_t slot_units, const std::string &text)
{
    std::u16string units = utf8_to_utf16(text, "text");
    // One unit must remain for the closing NUL, so a slot of 64 units takes 63. Units are counted,
    // not characters: one outside the basic plane takes two.
    if (units.size() >= slot_units)
        fail("text too long for its slot: " + text);
    units.resize(slot_units, u'\0');
    for (std::size_t i = 0; i < slot_units; i++)
        put16(image, at + 2 * i, units[i]);
}

// Filling overwrites the marker, so a slot can be found this way only once per image.
void fill_text_slot(std::string &image, const TextSlot &slot, const std::string &text)
{
    fill_text_slot(image, find_text_slot(image, slot.marker, slot.units), slot.units, text);
}

// Identifies the attached data for the launcher's reuse mode: its size and the frame's
// content checksum (the last 4 bytes before the 10-byte trailer), a hash of every name and
// every byte of the application.
class AttachedDataId {
public:
    // Pieces may have any size, so the end of the data can be spread over several. With a tail of
    // 14 bytes, a piece of 1000 followed by one of 5 leaves the last 9 bytes of the first and the
    // 5 of the second.
    void add(const char *data, std::size_t size)
    {
        size_ += size;
        tail_.append(data + size - std::min(size, TAIL), std::min(size, TAIL));
        if (tail_.size() > TAIL)
            tail_.erase(0, tail_.size() - TAIL);
    }
    // Call this after the last piece, when the tail holds its full length; with fewer than 4 bytes
    // the indexing would be out of range. The checksum is stored lowest byte first and printed
    // highest first: 4096 bytes with checksum bytes 78 56 34 12 give "1000-12345678".
    std::string text() const
    {
        char id[40];
        std::snprintf(id, sizeof id, "%llx-%02x%02x%02x%02x", static_cast<unsigned long long>(size_),
                      static_cast<unsigned char>(tail_[3]), static_cast<unsigned char>(tail_[2]),
                      static_cast<unsigned char>(tail_[1]), static_cast<unsigned char>(tail_[0]));
        return id;
    }

private:
    static constexpr std::size_t TAIL = 4 + ONEFILE_ATTACHED_DATA_TRAILER_SIZE;  // content checksum and trailer
    std::uint64_t size_ = 0;
    std::string tail_;
};

// The resources that are held in memory, which is all but the attached data. The icon identifiers
// must run from 1 in the order of the images, as the group from make_icon_set names them so.
std::vector<Resource> small_resources(const LauncherFiles &launcher, const BuildSettings &settings)
{
    std::vector<Resource> resources;
    IconSet icons = make_icon_set(settings.icon ? *settings.icon : launcher.default_icon);
    for (std::size_t k = 0; k < icons.images.size(); k++)
        resources.push_back({RT_ICON, static_cast<std::uint32_t>(k + 1), icons.images[k]});
    resources.push_back({RT_GROUP_ICON, 1, icons.group});
    resources.push_back({RT_VERSION, 1, version_block(settings.texts)});
    resources.push_back({RT_MANIFEST, 1, read_whole_file(launcher.manifest, "manifest")});
    if (settings.splash_png)
        resources.push_back({RT_RCDATA, SPLASH_IMAGE_ID, read_whole_file(*settings.splash_png, "splash image")});
    return resources;
}

// `content` is the exact length of the section and `raw` the same rounded up to the file
// alignment. The image size is rounded to the section alignment instead: address 0x7000 with
// content 0x12345 ends at 0x19345 and gives 0x1A000.
void put_section_sizes(std::string &head, const LauncherImage &image, std::uint32_t content, std::uint32_t raw)
{
    put32(head, image.new_section_header + SECTION_VIRTUAL_SIZE, content);
    put32(head, image.new_section_header + SECTION_RAW_SIZE, raw);
    put32(head, image.optional_offset + OPTIONAL_SIZE_OF_IMAGE,
          static_cast<std::uint32_t>(align_up(std::uint64_t{image.section_rva} + content, image.section_alignment)));
    // The old value is read from the untouched image, not from `head`, so the new section is
    // counted once even if this runs again on the same head.
    std::uint64_t initialized = image.optional_offset + OPTIONAL_SIZE_OF_INITIALIZED_DATA;
    put32(head, initialized, get32(image.bytes, initialized) + raw);
    // Each directory entry is an address followed by a size, 4 bytes each; head_of_executable has
    // set the address.
    put32(head, image.optional_offset + OPTIONAL_DIRECTORIES + 8 * PE_DIRECTORY_RESOURCE + 4, content);
}

// The slot table (docs/format.md), read from the image before the texts replace the
// markers: the slots keep their file offsets in the packed executable.
std::string text_slot_table(const std::string &image)
{
    std::string table;
    for (const TextSlot &slot : {COMPANY_SLOT, PRODUCT_SLOT, VERSION_SLOT, TARGET_SPEC_SLOT, DATA_ID_SLOT, PROGRAM_SLOT}) {
        std::string record(8, '\0');
        put32(record, 0, static_cast<std::uint32_t>(find_text_slot(image, slot.marker, slot.units)));
        put32(record, 4, static_cast<std::uint32_t>(slot.units));
        table += record;
    }
    return table;
}

// Leaves the data identifier slot with its marker, since its text depends on the compressed data.
void fill_build_texts(std::string &image, const BuildSettings &settings)
{
    fill_text_slot(image, COMPANY_SLOT, settings.texts.company);
    fill_text_slot(image, PRODUCT_SLOT, settings.texts.product);
    fill_text_slot(image, VERSION_SLOT, settings.texts.version);
    fill_text_slot(image, TARGET_SPEC_SLOT, settings.target_spec);
    fill_text_slot(image, PROGRAM_SLOT, settings.program);
}

// The image with one more section header, naming the resource section that starts at
// `raw_offset` in the file, then that section's head; the attached data follows it.
std::string head_of_executable(const LauncherImage &image, const std::string &resource_head, std::uint64_t raw_offset)
{
    std::string head = image.bytes;
    // Zeros fill the gap between the end of the image and the aligned start of the new section.
    head.resize(raw_offset, '\0');
    head += resource_head;
    // Five bytes are written without the NUL; the other three of the 8-byte name field are already
    // zero.
    head.replace(image.new_section_header, sizeof RESOURCE_SECTION_NAME - 1, RESOURCE_SECTION_NAME);
    put32(head, image.new_section_header + SECTION_RVA, image.section_rva);
    put32(head, image.new_section_header + SECTION_RAW_OFFSET, static_cast<std::uint32_t>(raw_offset));
    put32(head, image.new_section_header + SECTION_CHARACTERISTICS, RESOURCE_SECTION_CHARACTERISTICS);
    std::uint64_t section_count = image.coff_offset + COFF_SECTION_COUNT;
    // Without the higher count the loader would not see the new header. The size fields are left
    // to put_section_sizes, once the length of the attached data is known.
    put16(head, section_count, get16(head, section_count) + 1);
    put32(head, image.optional_offset + OPTIONAL_DIRECTORIES + 8 * PE_DIRECTORY_RESOURCE, image.section_rva);
    return head;
}

}  // namespace

LauncherFiles find_launcher_files(const fs::path &packer_executable)
{
    // Going up twice leads from prefix/bin/onefile-pack to prefix, and on to prefix/share/onefile.
    // Links are resolved first, so starting the packer through a link elsewhere finds the same
    // folder.
    fs::path share = fs::weakly_canonical(packer_executable).parent_path().parent_path() / "share" / "onefile";
    LauncherFiles files{share / "launcher.exe", share / "runner.dll", share / "manifest.xml",
                        share / "default-icon.png"};
    for (const fs::path &p : {files.image, files.runner, files.manifest, files.default_icon})
        if (!fs::is_regular_file(p))
            fail("not found: " + utf8_of(p) + " (installed with onefile-pack; reinstall it)");
    return files;
}

// Only the program slot changes, in place, so the result is as long as the installed runner.
std::string build_runner(const LauncherFiles &launcher, const std::string &program)
{
    std::string image = read_whole_file(launcher.runner, "ready runner");
    fill_text_slot(image, PROGRAM_SLOT, program);
    return image;
}

void build_launcher(const LauncherFiles &launcher, const BuildSettings &settings,
                    const AttachedDataWriter &write_attached_data, std::FILE *output, const std::string &output_name)
{
    LauncherImage image = load_launcher_image(launcher.image);
    // One image serves both kinds: the system gives a console program a console (its
    // parent's, or a new one), and the launcher reads the field to know which it is.
    if (settings.console)
        put16(image.bytes, image.subsystem_offset, PE_SUBSYSTEM_WINDOWS_CONSOLE);
    std::vector<Resource> small = small_resources(launcher, settings);
    small.push_back({RT_RCDATA, TEXT_SLOTS_ID, text_slot_table(image.bytes)});
    fill_build_texts(image.bytes, settings);
    // Filled once the attached data is written.
    std::size_t data_id_slot = find_text_slot(image.bytes, DATA_ID_SLOT.marker, DATA_ID_SLOT.units);
    ResourceSectionHead resources = lay_out_resource_section(small, RT_RCDATA, ATTACHED_DATA_ID, image.section_rva);
    std::uint64_t raw_offset = align_up(image.bytes.size(), image.file_alignment);
    std::string head = head_of_executable(image, resources.bytes, raw_offset);

    // Every size field must hold the end of the section, so the attached data must stop
    // short of where that would overflow.
    std::uint64_t room = std::min(ADDRESS_SPACE_END - image.section_alignment - image.section_rva,
                                  ADDRESS_SPACE_END - image.file_alignment - raw_offset);

    auto fail_output = [&]() { fail("cannot write the output " + output_name + ": " + std::strerror(errno)); };
    PeChecksum checksum;  // of everything after the head, which starts at an even offset
    auto write = [&](const char *data, std::size_t size) {
        if (std::fwrite(data, 1, size, output) != size)
            fail_output();
    };
    auto write_summed = [&](const char *data, std::size_t size) {
        write(data, size);
        checksum.add(data, size);
    };
    AttachedDataId data_id;
    write(head.data(), head.size());
    std::uint64_t attached_bytes = write_attached_data([&](const char *data, std::size_t size) {
        write_summed(data, size);
        data_id.add(data, size);
    }, room - resources.bytes.size());
    fill_text_slot(head, data_id_slot, DATA_ID_SLOT.units, data_id.text());

    std::uint64_t content = resources.bytes.size() + attached_bytes;
    std::uint64_t raw = align_up(content, image.file_alignment);
    std::string padding(raw - content, '\0');
    write_summed(padding.data(), padding.size());

    put32(head, raw_offset + resources.streamed_size_field, static_cast<std::uint32_t>(attached_bytes));
    put_section_sizes(head, image, static_cast<std::uint32_t>(content), static_cast<std::uint32_t>(raw));
    put32(head, image.checksum_offset, 0);
    checksum.add(head.data(), head.size());
    put32(head, image.checksum_offset, checksum.finish(raw_offset + raw));

    if (std::fseek(output, 0, SEEK_SET) != 0)
        fail_output();
    write(head.data(), head.size());
    if (std::fflush(output) != 0)
        fail_output();
}

// Returns nothing when the file was not made from the installed launcher image, for only then are
// the slot positions known to apply.
std::optional<PackedTexts> read_packed_texts(const LauncherFiles &launcher, const PeFile &packed)
{
    LauncherImage image = load_launcher_image(launcher.image);
    if (packed.file_size < image.bytes.size())
        return std::nullopt;
    // The packer changes the image in its headers and its slots alone.
    std::string bytes = packed.read(0, image.bytes.size());
    // The comparison starts after the added section header. Everything that packing sets before
    // it, such as section count, sizes, checksum and subsystem, is skipped.
    std::size_t headers = static_cast<std::size_t>(image.new_section_header + SECTION_HEADER_SIZE);
    std::vector<std::pair<std::size_t, std::size_t>> slots;
    // The order matters: text() below picks slots by their index here. The last two are listed
    // only so that they are blanked.
    for (const TextSlot &slot : {COMPANY_SLOT, PRODUCT_SLOT, VERSION_SLOT, TARGET_SPEC_SLOT, DATA_ID_SLOT, PROGRAM_SLOT})
        slots.emplace_back(find_text_slot(image.bytes, slot.marker, slot.units), 2 * slot.units);
    std::string masked = bytes;
    // One side holds texts where the other holds markers, so both are zeroed before comparing.
    // `bytes` stays unchanged, as the texts are read from it.
    for (auto [at, size] : slots) {
        masked.replace(at, size, size, '\0');
        image.bytes.replace(at, size, size, '\0');
    }
    if (masked.compare(headers, std::string::npos, image.bytes, headers, std::string::npos) != 0)
        return std::nullopt;
    auto text = [&](std::size_t index) {
        auto [at, size] = slots[index];
        std::u16string units;
        // Counts in bytes, two for each unit, and stops at the first NUL or at the end of the
        // slot.
        for (std::size_t i = 0; i < size && get16(bytes, at + i) != 0; i += 2)
            units.push_back(static_cast<char16_t>(get16(bytes, at + i)));
        return utf16_to_utf8(units);
    };
    return PackedTexts{text(0), text(1), text(2), text(3)};
}

// small_resources adds this resource only when a splash image was given, so its presence alone is
// the answer.
bool has_splash_image(const PeFile &packed)
{
    return packed.find_resource(RT_RCDATA, SPLASH_IMAGE_ID).has_value();
}
