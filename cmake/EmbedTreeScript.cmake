# Run by qv_embed_tree with -DDIR -DGLOB -DOUT -DIDENT -DFUNCTION -DHEADER -DOBJECT_FORMAT (elf or
# coff); writes one C++ source.
if(NOT GLOB)
  set(GLOB "*")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/${GLOB})
list(SORT files)

set(asm "")
set(index "")
set(offset 0)
foreach(name IN LISTS files)
  set(path ${DIR}/${name})
  file(SIZE ${path} size)
  file(SHA256 ${path} sha)
  string(SUBSTRING ${sha} 0 20 etag)
  string(REPLACE "\\" "\\\\" quoted "${path}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(APPEND asm "    \".incbin \\\"${quoted}\\\"\\n\"\n")
  string(APPEND index "    {\"${name}\", ${offset}, ${size}, \"\\\"${etag}\\\"\"},  // sha256 ${sha}\n")
  math(EXPR offset "${offset} + ${size}")
endforeach()

# ELF sections are pushed and popped around the data. The PE/COFF assembler has neither
# directive: read-only data goes to .rdata$NAME (grouped into .rdata by the linker) and the
# assembly returns to .text, where the compiler's output stands before its first top-level asm.
if(OBJECT_FORMAT STREQUAL "coff")
  set(bytes_section ".section .rdata$${IDENT},\\\"dr\\\"")
  set(base_section ".section .rdata$${IDENT}_base,\\\"dr\\\"")
  set(section_end ".text")
else()
  set(bytes_section ".pushsection .rodata.${IDENT},\\\"a\\\"")
  set(base_section ".pushsection .data.rel.ro.${IDENT},\\\"aw\\\"")
  set(section_end ".popsection")
endif()

string(REGEX REPLACE "::[^:]*$" "" ns "${FUNCTION}")
string(REGEX REPLACE "^.*::" "" fn "${FUNCTION}")

file(WRITE ${OUT}.tmp "// Generated from ${DIR}; do not edit.
#include <cstddef>
#include \"${HEADER}\"

__asm__(
    \"${bytes_section}\\n\"
    \".balign 16\\n\"
    \"${IDENT}_bytes:\\n\"
${asm}    \".byte 0\\n\"
    \"${section_end}\\n\"
    \"${base_section}\\n\"
    \".balign 8\\n\"
    \"${IDENT}_base:\\n\"
    \".quad ${IDENT}_bytes\\n\"
    \"${section_end}\\n\");

extern \"C\" const char* const ${IDENT}_base;

namespace ${ns} {
namespace {
struct Entry {
  const char* name;
  std::size_t offset;
  std::size_t size;
  const char* etag;
};
const Entry kEntries[] = {
${index}    {nullptr, 0, 0, nullptr},
};
}  // namespace

std::vector<EmbeddedFile> ${fn}() {
  std::vector<EmbeddedFile> files;
  for (const Entry* e = kEntries; e->name != nullptr; ++e) {
    files.push_back({e->name, std::string_view(${IDENT}_base + e->offset, e->size), e->etag});
  }
  return files;
}
}  // namespace ${ns}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
