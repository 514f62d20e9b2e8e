#!/bin/sh
# Rebuilds the PNG files of this folder from the plain-text pictures beside them with
# ImageMagick, so the decoder is tested on files another encoder wrote. Black is the colour made
# transparent where a file carries a transparency chunk. Run from anywhere; needs `convert`.
set -eu
cd "$(dirname "$0")"

# png OUTPUT SOURCE OPTION...
png() {
  out=$1
  shift
  convert "$@" -strip -define png:exclude-chunks=date,time "$out"
}

png palette-4bit.png colours.ppm -define png:bit-depth=4 -define png:color-type=3
png PNG8:palette-trns.png colours.ppm -transparent black
png grey-1bit.png grey1.pgm -define png:bit-depth=1 -define png:color-type=0
png grey-2bit.png grey2.pgm -define png:bit-depth=2 -define png:color-type=0
png grey-4bit.png grey4.pgm -define png:bit-depth=4 -define png:color-type=0
png grey-trns.png grey4.pgm -transparent black -define png:bit-depth=4 -define png:color-type=0
png rgb-trns.png colours.ppm -transparent black -define png:bit-depth=8 -define png:color-type=2
png rgb-adam7.png rich.ppm -interlace PNG -define png:bit-depth=8 -define png:color-type=2
png grey-2bit-adam7.png grey2.pgm -interlace PNG -define png:bit-depth=2 -define png:color-type=0
png PNG8:palette-trns-adam7.png colours.ppm -transparent black -interlace PNG \
  -define png:bit-depth=4
