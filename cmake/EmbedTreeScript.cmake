# Run by qv_embed_tree with -DDIR -DGLOB -DOUT -DIDENT -DFUNCTION -DHEADER; writes one C++ source.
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

string(REGEX REPLACE "::[^:]*$" "" ns "${FUNCTION}")
string(REGEX REPLACE "^.*::" "" fn "${FUNCTION}")

file(WRITE ${OUT}.tmp "// Generated from ${DIR}; do not edit.
#include <cstddef>
#include \"${HEADER}\"

__asm__(
    \".pushsection .rodata.${IDENT},\\\"a\\\"\\n\"
    \".balign 16\\n\"
    \"${IDENT}_bytes:\\n\"
${asm}    \".byte 0\\n\"
    \".popsection\\n\"
    \".pushsection .data.rel.ro.${IDENT},\\\"aw\\\"\\n\"
    \".balign 8\\n\"
    \"${IDENT}_base:\\n\"
    \".quad ${IDENT}_bytes\\n\"
    \".popsection\\n\");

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
