// coordinate_system.h -- the coordinate system a shapefile's .prj states, as
// PROJ reads it, and the transformation of the file's coordinates to WGS 84
// longitude/latitude that RFC 7946 GeoJSON requires.
//
// CoordinateSystem is plain data made once on the driving thread. Each
// thread that transforms coordinates makes its own Transformer from it: a
// PROJ context with the operation built in it, used by that thread alone.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vyrshape {

class Transformer;

class CoordinateSystem {
 public:
  // Reads the .prj beside shapefile `name` (the .prj or .PRJ Shapelib's
  // naming gives). A missing or empty .prj states nothing. One that cannot
  // be read, or that PROJ does not understand, is stated but not
  // understood, and error() says why.
  static CoordinateSystem forShapefile(const std::string& name);

  bool stated() const { return !file_.empty(); }
  bool understood() const { return error_.empty() && !definition_.empty(); }
  const std::string& file() const { return file_; }
  const std::string& error() const { return error_; }
  // "OSGB 1936 / British National Grid"; "" when not understood.
  const std::string& name() const { return name_; }
  // "EPSG:27700" when the file names an authority's code or PROJ finds one
  // it matches with confidence 90% or more, and no other as well; else "".
  const std::string& identifier() const { return identifier_; }
  // Coordinates in it already are WGS 84 longitude/latitude.
  bool isWgs84() const { return wgs84_; }

  // The GeoJSON `crs` member of coordinates kept in this system, as older
  // GeoJSON wrote it: a named system for one with an identifier
  // ("urn:ogc:def:crs:EPSG::27700"; WGS 84 as "urn:ogc:def:crs:OGC:1.3:CRS84"),
  // else a link to the .prj (type "esriwkt"). "" when nothing is stated.
  std::string geoJsonMember() const;

  // A transformation of this system's coordinates to WGS 84
  // longitude/latitude, for one thread. Throws std::runtime_error when PROJ
  // finds none. Only for an understood system.
  std::unique_ptr<Transformer> transformer() const;

 private:
  std::string file_;        // the .prj; "" when none is stated
  std::string error_;       // why it cannot be used; "" when it can
  std::string definition_;  // what PROJ builds it from: "EPSG:27700" or the .prj text
  std::string name_;
  std::string identifier_;
  bool wgs84_ = false;
};

// Transforms coordinates with PROJ, in the traditional GIS axis order
// (x easting or longitude, y northing or latitude). Owns its PROJ context
// and operation; one thread at a time.
class Transformer {
  struct Impl;

 public:
  // Made by CoordinateSystem::transformer(), which alone can name Impl.
  explicit Transformer(std::unique_ptr<Impl> impl);
  ~Transformer();
  Transformer(const Transformer&) = delete;
  Transformer& operator=(const Transformer&) = delete;

  // Transforms `count` points in place, each `dim` doubles (x, y and, with 3,
  // z) apart. A point PROJ cannot transform gets infinite coordinates.
  void transform(double* points, size_t dim, size_t count);

  // The same transformation in a context of its own, for another thread;
  // much cheaper than building it again. Not while this one is in use.
  std::unique_ptr<Transformer> clone() const;

 private:
  friend class CoordinateSystem;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyrshape
