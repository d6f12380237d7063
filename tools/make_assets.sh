#!/usr/bin/env bash
# Draws the window's pictures into assets/: the window icon, the dark background and
# the three language flags (Brazil, United Kingdom, Spain) at 36 x 24.
# Needs ImageMagick's convert. The output carries no time stamps, so a second run
# gives the same files.
set -euo pipefail
cd "$(dirname "$0")/.."
out=assets
mkdir -p "$out"

# Deterministic PNGs: no date chunks, no comments, 8-bit channels.
im() {
    local target=${!#}
    local args=("${@:1:$#-1}")
    convert "${args[@]}" -strip -define png:exclude-chunks=date,time -depth 8 "PNG32:$target"
}

# Window icon: a blue rounded tile with a white photo frame, a sun and two hills.
im -size 256x256 xc:none \
    -fill '#0E6DFD' -draw 'roundrectangle 8,8 247,247 48,48' \
    -fill none -stroke white -strokewidth 14 -draw 'roundrectangle 46,62 209,193 18,18' \
    -stroke none -fill white -draw 'circle 162,104 162,124' \
    -fill white -draw 'polygon 60,180 112,112 150,160 168,140 196,180' \
    "$out/icone.png"

# Background: deep blue-grey with soft light blooms; the window paints it at 10 % opacity.
im -size 880x580 gradient:'#3a5a80'-'#101820' \
    \( -size 880x580 xc:none -fill 'rgba(14,109,253,0.55)' -draw 'circle 170,140 170,330' -blur 0x60 \) -composite \
    \( -size 880x580 xc:none -fill 'rgba(120,190,255,0.45)' -draw 'circle 720,430 720,640' -blur 0x70 \) -composite \
    \( -size 880x580 xc:none -fill 'rgba(255,255,255,0.25)' -draw 'circle 610,110 610,170' -blur 0x30 \) -composite \
    -alpha off \
    "$out/background.png"

# Portuguese: Brazil's flag (green field, yellow rhombus, blue disc with a white band).
im -size 36x24 xc:'#009C3B' \
    -fill '#FFDF00' -draw 'polygon 3,12 18,2.5 33,12 18,21.5' \
    -fill '#002776' -draw 'circle 18,12 18,17.5' \
    -fill none -stroke white -strokewidth 1.2 -draw 'arc 8,9 28,25 205,335' \
    "$out/arq1.png"

# English: the Union Jack, simplified for its size.
im -size 36x24 xc:'#012169' \
    -stroke white -strokewidth 5 -draw 'line 0,0 36,24' -draw 'line 36,0 0,24' \
    -stroke '#C8102E' -strokewidth 1.6 -draw 'line 0,0 36,24' -draw 'line 36,0 0,24' \
    -stroke none -fill white -draw 'rectangle 14,0 21,23' -draw 'rectangle 0,8 35,15' \
    -fill '#C8102E' -draw 'rectangle 15.5,0 19.5,23' -draw 'rectangle 0,9.5 35,13.5' \
    "$out/arq2.png"

# Spanish: Spain's flag (red, double-height yellow, red) with a small emblem.
im -size 36x24 xc:'#AA151B' \
    -fill '#F1BF00' -draw 'rectangle 0,6 35,17' \
    -fill '#AD1519' -draw 'roundrectangle 8,8 13,15 1,1' \
    -fill '#C8B100' -draw 'rectangle 7,8 7.8,15' -draw 'rectangle 13.2,8 14,15' \
    "$out/arq3.png"

echo "assets written to $out/"
