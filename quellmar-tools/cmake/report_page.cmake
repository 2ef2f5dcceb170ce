# SPDX-License-Identifier: MIT
# The page of `qra report`: its style, scripts and body, embedded into the program as string
# literals, with the Content-Security-Policy that lets exactly these scripts and this style run.

# The base64 form of a SHA-256 digest given in hexadecimal, as CSP hashes write it.
function(quellmar_hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(at 0)
  while(at LESS length)
    math(EXPR left "${length} - ${at}")
    if(left GREATER_EQUAL 6)
      string(SUBSTRING "${hex}" ${at} 6 chunk)
      set(bytes 3)
    else()
      string(SUBSTRING "${hex}" ${at} ${left} chunk)
      math(EXPR bytes "${left} / 2")
      while(NOT bytes EQUAL 3)
        string(APPEND chunk "00")
        math(EXPR bytes "${bytes} + 1")
      endwhile()
      math(EXPR bytes "${left} / 2")
    endif()
    math(EXPR value "0x${chunk}")
    math(EXPR chars "${bytes} + 1")
    foreach(i RANGE 3)
      if(i LESS chars)
        math(EXPR index "(${value} >> (18 - 6 * ${i})) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 char)
        string(APPEND result "${char}")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# "'sha256-...'" for the text of `file`, as it is embedded.
function(quellmar_csp_hash file out)
  file(SHA256 "${file}" hex)
  quellmar_hex_to_base64("${hex}" base64)
  set(${out} "'sha256-${base64}'" PARENT_SCOPE)
endfunction()

# The C++ text of `file` as a string_view array of raw string literals, in pieces that every
# compiler takes.
function(quellmar_embed_text name file out)
  file(READ "${file}" text)
  string(FIND "${text}" ")qra_page\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the text that ends the literal it is embedded in")
  endif()
  string(LENGTH "${text}" length)
  set(code "constexpr std::string_view ${name}[] = {\n")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${text}" ${at} 16000 piece)
    string(APPEND code "    R\"qra_page(${piece})qra_page\",\n")
    math(EXPR at "${at} + 16000")
  endwhile()
  string(APPEND code "    std::string_view{}};\n")
  set(${out} "${code}" PARENT_SCOPE)
endfunction()

function(quellmar_generate_report_page source_dir layout_script output)
  set(style "${source_dir}/page.css")
  set(body "${source_dir}/page.html")
  set(script "${source_dir}/page.js")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${style}" "${body}" "${script}" "${layout_script}")
  quellmar_csp_hash("${style}" style_hash)
  quellmar_csp_hash("${layout_script}" layout_hash)
  quellmar_csp_hash("${script}" script_hash)
  # Nothing may be fetched, framed, submitted or connected to, not even an image (the canvas
  # needs none): only these two scripts and this style run.
  set(csp "default-src 'none'; script-src ${layout_hash} ${script_hash}; style-src ${style_hash}; base-uri 'none'; form-action 'none'")
  quellmar_embed_text(kStyle "${style}" style_code)
  quellmar_embed_text(kBody "${body}" body_code)
  quellmar_embed_text(kLayoutScript "${layout_script}" layout_code)
  quellmar_embed_text(kPageScript "${script}" script_code)
  set(text "// SPDX-License-Identifier: MIT
// Written by CMake from quellmar-tools/src/qra/report/ and d3-hierarchy: do not edit.
#include \"qra/report/report_page_assets.hpp\"

namespace quellmar::tools {
namespace {

${style_code}
${body_code}
${layout_code}
${script_code}
std::string joined(const std::string_view* pieces) {
    std::string text;
    for (; !pieces->empty(); ++pieces)
        text += *pieces;
    return text;
}

} // namespace

const ReportPageAssets& report_page_assets() {
    static const ReportPageAssets assets{
        .style = joined(kStyle),
        .body = joined(kBody),
        .layout_script = joined(kLayoutScript),
        .page_script = joined(kPageScript),
        .content_security_policy = \"${csp}\",
    };
    return assets;
}

} // namespace quellmar::tools
")
  file(WRITE "${output}.new" "${text}")
  file(COPY_FILE "${output}.new" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.new")
endfunction()
