#pragma once
// The picture as a PNG image: the SVG document drawn by librsvg into a
// cairo image. Built only where librsvg was found (ZIMB_HAVE_PNG).

#include <string>

// True in a build that can write PNG images.
bool pngSupported();

// Draws `svg` into a `width` x `height` image and encodes it as a PNG file's
// bytes into `png`; on failure `problem` says why.
bool renderPng(const std::string& svg, int width, int height, std::string& png, std::string& problem);
