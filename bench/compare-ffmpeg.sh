#!/bin/sh
# End to end, in one run: `brevan render` of a 1080p PNG with the default settings
# against ffmpeg's flip, blur and fade recipe on the same file (split, vflip, gblur, a
# geq alpha ramp, vstack), each writing a PNG. Uses hyperfine when it is installed,
# else a plain loop of timed runs.
#
#   bench/compare-ffmpeg.sh [BREVAN] [LAYER.png] [RUNS]
#
# BREVAN defaults to build/standalone/cli/brevan; without LAYER a 1920 x 1080 layer is
# made with ffmpeg: a test pattern in an ellipse with a soft edge, transparent around it.
set -eu

brevan=${1:-build/standalone/cli/brevan}
runs=${3:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

layer=${2:-}
if [ -z "$layer" ]; then
    layer=$work/layer.png
    ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:d=1 \
        -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*clip((560-hypot((X-960)*0.6,Y-540))/24,0,1)'" \
        -frames:v 1 "$layer"
fi

recipe="[0]split[a][b];[b]vflip,gblur=sigma=2,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*max(0,1-Y/H)'[r];[a][r]vstack"
brevan_command="$brevan render $layer -o $work/brevan.png"

if command -v hyperfine >/dev/null 2>&1; then
    hyperfine --warmup 2 --runs "$runs" -N \
        --command-name brevan "$brevan_command" \
        --command-name ffmpeg "ffmpeg -v error -y -i $layer -filter_complex \"$recipe\" $work/ffmpeg.png"
    exit 0
fi

# Without hyperfine: the mean wall time of each, the runs interleaved.
now_ms() { date +%s%N | cut -c1-13; }
brevan_total=0
ffmpeg_total=0
i=0
while [ "$i" -lt "$runs" ]; do
    start=$(now_ms)
    $brevan_command >/dev/null
    brevan_total=$((brevan_total + $(now_ms) - start))
    start=$(now_ms)
    ffmpeg -v error -y -i "$layer" -filter_complex "$recipe" "$work/ffmpeg.png"
    ffmpeg_total=$((ffmpeg_total + $(now_ms) - start))
    i=$((i + 1))
done
echo "brevan: $((brevan_total / runs)) ms, ffmpeg: $((ffmpeg_total / runs)) ms (mean of $runs runs each)"
