#!/bin/sh
# End to end, in one run: `brevan render` of a 1080p PNG against an ffmpeg recipe doing
# the like on the same file, each writing a PNG, for four cases:
#   default          brevan's defaults; ffmpeg: split, vflip, a geq alpha ramp, vstack
#   falloff2         --blur-type falloff --blur-amount 2; ffmpeg adds gblur=sigma=2
#   directional10    --blur-type directional --blur-amount 10; ffmpeg adds dblur (radius 10, along the fade)
#   angle30          --reflection-angle 30 --skew 20 --blur-type falloff --blur-amount 5;
#                    ffmpeg adds shear, rotate by 30 degrees and gblur=sigma=5
# Uses hyperfine when it is installed, else a plain loop of timed runs.
#
#   bench/compare-ffmpeg.sh [BREVAN] [LAYER.png] [RUNS] [CASES]
#
# BREVAN defaults to build/standalone/cli/brevan; without LAYER a 1920 x 1080 layer is
# made with ffmpeg: a test pattern in an ellipse with a soft edge, transparent around it.
# CASES: some of the names above (default: all four).
set -eu

brevan=${1:-build/standalone/cli/brevan}
runs=${3:-10}
cases=${4:-default falloff2 directional10 angle30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

layer=${2:-}
if [ -z "$layer" ]; then
    layer=$work/layer.png
    ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:d=1 \
        -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*clip((560-hypot((X-960)*0.6,Y-540))/24,0,1)'" \
        -frames:v 1 "$layer"
fi

fade="geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*max(0,1-Y/H)'"
brevan_options() {
    case $1 in
        default) echo "" ;;
        falloff2) echo "--blur-type falloff --blur-amount 2" ;;
        directional10) echo "--blur-type directional --blur-amount 10" ;;
        angle30) echo "--reflection-angle 30 --skew 20 --blur-type falloff --blur-amount 5" ;;
        *) echo "unknown case $1" >&2; exit 2 ;;
    esac
}
ffmpeg_recipe() {
    case $1 in
        default) echo "[0]split[a][b];[b]vflip,$fade[r];[a][r]vstack" ;;
        falloff2) echo "[0]split[a][b];[b]vflip,gblur=sigma=2,$fade[r];[a][r]vstack" ;;
        directional10) echo "[0]split[a][b];[b]vflip,dblur=angle=90:radius=10,$fade[r];[a][r]vstack" ;;
        angle30) echo "[0]split[a][b];[b]vflip,shear=shx=0.364:fillcolor=none,rotate=PI/6:c=none,gblur=sigma=5,$fade[r];[a][r]vstack" ;;
    esac
}

for case in $cases; do
    options=$(brevan_options "$case")
    recipe=$(ffmpeg_recipe "$case")
    brevan_command="$brevan render $layer -o $work/brevan.png $options"
    ffmpeg_command="ffmpeg -v error -y -i $layer -filter_complex \"$recipe\" $work/ffmpeg.png"
    echo "== $case"
    if command -v hyperfine >/dev/null 2>&1; then
        hyperfine --warmup 2 --runs "$runs" -N --style basic \
            --command-name "brevan $case" "$brevan_command" \
            --command-name "ffmpeg $case" "$ffmpeg_command"
        continue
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
done
