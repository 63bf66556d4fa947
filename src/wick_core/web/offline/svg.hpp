// The offline copy's form of an SVG image. A page of the copy links to its
// images, and an SVG opened from disk is a document of its own, without the
// pages' content security policy, so the copy never keeps an SVG as it was
// fetched: the image is read as XML and written again from the parsed tree,
// keeping only elements and attributes that draw and cannot run a script,
// load, navigate or embed anything. What is written is exactly what was
// checked; the fetched bytes stay in "original/".
#pragma once

#include <string>
#include <string_view>

namespace wick_core::web {

// What the copy holds for an SVG that cannot be read as one: an empty image.
inline constexpr std::string_view EMPTY_SVG = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// The inert copy of an SVG image, UTF-8 whatever encoding it came in (its
// byte order mark or XML declaration names it). Elements and attributes
// outside the drawing vocabulary are left out, a link becomes a plain group,
// references stay only within the image (and embedded raster images as
// "data:" URLs), and style sheets keep only plain rules of drawing
// properties. An image that is not well-formed XML, whose root is not an
// SVG element, or that declares entities, gives `EMPTY_SVG`. Never throws
// for any input; safe to call from any thread.
std::string offline_svg(std::string_view bytes);

}  // namespace wick_core::web
