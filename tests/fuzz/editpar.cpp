// The EDITPAR template: accepted with at most one integer conversion (d i u
// x X o, flags and a width allowed) and doubled percent signs; what it makes
// of the count must be what the C library's formatter makes, cut to fit.
#include <memory>

#include "outgoing/editor.h"
#include "support.h"

namespace {

// Whether the template is one the formatter may be given; the width of its
// conversion into width.
bool acceptable(const std::string& t, unsigned long& width)
{
    int conversions = 0;
    width = 0;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] != '%')
            continue;
        if (++i < t.size() && t[i] == '%')
            continue;
        while (i < t.size() && std::strchr("-+ 0#", t[i]) != nullptr)
            i++;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            if (width < 1000000)
                width = width * 10 + static_cast<unsigned long>(t[i] - '0');
            i++;
        }
        if (i >= t.size() || std::strchr("diuxXo", t[i]) == nullptr)
            return false;
        conversions++;
    }
    return conversions <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input in(data, size);
    int count = static_cast<int>(in.u32());
    // Mostly the real buffer of 20 bytes; sometimes another size.
    uint8_t sizing = in.byte();
    size_t outsize = sizing < 0xc0 ? 20 : sizing - 0xc0;
    std::string templ = fuzz::c_text(in.rest());

    std::unique_ptr<char[]> out(new char[outsize + 1]);
    std::memset(out.get(), 'x', outsize + 1);
    bool ok = format_editpar(templ.c_str(), count, out.get(), outsize);

    unsigned long width = 0;
    bool want_ok = outsize > 0 && acceptable(templ, width);
    fuzz::check(ok == want_ok, ok ? "a template accepted that must be refused" : "a template refused",
                templ);
    if (outsize == 0)
        return 0;
    size_t len = strnlen(out.get(), outsize);
    fuzz::check(len < outsize, "the parameter fits");
    if (!ok) {
        fuzz::check(len == 0, "a refused template gives nothing");
        return 0;
    }
    // A width past what the buffer holds only pads past the cut.
    if (width < 4096) {
        std::unique_ptr<char[]> want(new char[outsize]);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
        int n = std::snprintf(want.get(), outsize, templ.c_str(), count);
#pragma clang diagnostic pop
        fuzz::check(n >= 0, "the formatter takes the template", templ);
        fuzz::check_equal(out.get(), want.get(), "the parameter");
    }
    return 0;
}
