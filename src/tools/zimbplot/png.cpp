#include "tools/zimbplot/png.h"

#ifdef ZIMB_HAVE_PNG

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <memory>

namespace {

struct HandleRelease {
    void operator()(RsvgHandle* handle) const { g_object_unref(handle); }
};
struct SurfaceRelease {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextRelease {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
};
struct ErrorRelease {
    void operator()(GError* error) const { g_error_free(error); }
};

// Cairo hands over the encoded image in pieces, in order; `closure` is the `png` string given to
// the stream writer.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Takes over a GError that a call may have set.
std::string messageOf(GError* error) {
    std::unique_ptr<GError, ErrorRelease> owned(error);
    return owned ? owned->message : "unknown error";
}

}  // namespace

bool pngSupported() { return true; }

bool renderPng(const std::string& svg, int width, int height, std::string& png, std::string& problem) {
    GError* error = nullptr;
    std::unique_ptr<RsvgHandle, HandleRelease> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
    if (!handle) {
        problem = messageOf(error);
        return false;
    }
    std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    // Cairo returns an error surface, not null, when creation fails, such as for a negative width,
    // so the status is tested.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        problem = cairo_status_to_string(cairo_surface_status(surface.get()));
        return false;
    }
    {
        // The inner block ends the context before the surface's pixels are read.
        std::unique_ptr<cairo_t, ContextRelease> context(cairo_create(surface.get()));
        const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
        if (!rsvg_handle_render_document(handle.get(), context.get(), &viewport, &error)) {
            problem = messageOf(error);
            return false;
        }
    }
    cairo_surface_flush(surface.get());
    // appendBytes only adds, so old content must go first; failures before this point leave `png`
    // as it was.
    png.clear();
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), appendBytes, &png);
    if (status != CAIRO_STATUS_SUCCESS) {
        problem = cairo_status_to_string(status);
        return false;
    }
    return true;
}

#else

bool pngSupported() { return false; }

bool renderPng(const std::string&, int, int, std::string&, std::string& problem) {
    problem = "this zimbplot was built without librsvg";
    return false;
}

#endif
