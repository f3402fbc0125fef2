#!/bin/sh
# End to end on video, in one run: a 1920 x 1080, 240-frame ProRes 4444 clip rendered
# to ProRes 4444 by `brevan render` (default settings, then Falloff blur 2), by ffmpeg
# through the frei0r filter (the frame padded to twice its height, as the filter cannot
# grow it), and by ffmpeg's own flip, blur and fade recipe (as bench/compare-ffmpeg.sh).
# Every route writes the same codec at the same fixed quantiser; each prints frames/s.
#
#   bench/compare-video.sh [BUILD] [CLIP.mov]
#
# BUILD defaults to build (for standalone/cli/brevan and frei0r/brevan.so); without
# CLIP one is made with ffmpeg: a test pattern in an ellipse with a soft edge.
set -eu

build=${1:-build}
brevan=$build/standalone/cli/brevan
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
frames=240

clip=${2:-}
if [ -z "$clip" ]; then
    clip=$work/clip.mov
    echo "making a 1920 x 1080, $frames-frame ProRes 4444 clip..."
    ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:r=24 -frames:v "$frames" \
        -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*clip((560-hypot((X-960)*0.6,Y-540))/24,0,1)'" \
        -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le "$clip"
fi
prores="-c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le -q:v 4"

now() { date +%s.%N; }
# run NAME COMMAND...: runs it once and prints its frames a second.
run() {
    name=$1
    shift
    start=$(now)
    "$@" >/dev/null 2>"$work/err" || { cat "$work/err"; exit 1; }
    end=$(now)
    awk -v n="$name" -v f="$frames" -v s="$start" -v e="$end" \
        'BEGIN { printf "%-36s %7.2f s  %6.1f frames/s\n", n, e - s, f / (e - s) }'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
run "brevan, default" "$brevan" render "$clip" -o "$work/brevan.mov"
run "brevan, Falloff blur 2" "$brevan" render "$clip" -o "$work/brevan-blur.mov" --blur-type falloff --blur-amount 2
export FREI0R_PATH="$build/frei0r"
run "ffmpeg + frei0r brevan, default" ffmpeg -v error -y -i "$clip" \
    -vf "format=rgba,pad=iw:ih*2:0:0:color=black@0,frei0r=filter_name=brevan:filter_params=0.5/0.5" $prores \
    "$work/frei0r.mov"
run "ffmpeg + frei0r brevan, blur 2" ffmpeg -v error -y -i "$clip" \
    -vf "format=rgba,pad=iw:ih*2:0:0:color=black@0,frei0r=filter_name=brevan:filter_params=0.5/0.5|0.5|1|0.5|0.5|white|1|1|0.02" \
    $prores "$work/frei0r-blur.mov"
recipe="[0]format=rgba,split[a][b];[b]vflip,gblur=sigma=2,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*max(0,1-Y/H)'[r];[a][r]vstack"
run "ffmpeg flip, blur and fade recipe" ffmpeg -v error -y -i "$clip" -filter_complex "$recipe" $prores "$work/recipe.mov"
