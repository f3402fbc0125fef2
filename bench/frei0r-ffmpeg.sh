#!/bin/sh
# The frei0r filter in ffmpeg, in one run beside ffmpeg's own flip, blur and fade
# recipe: a 240-frame 1920 x 1080 clip padded to 1920 x 2160, with the filter's
# defaults and with Falloff blur 2, each decoded and filtered to ffmpeg's null output.
# Prints frames/s per case, the median of RUNS runs taken in turn, and the load
# average before and after (the figures mean little on a busy machine).
#
#   bench/frei0r-ffmpeg.sh [FILTER_DIR] [RUNS] [BASELINE_DIR]
#
# FILTER_DIR holds brevan.so (default build/frei0r); a BASELINE_DIR holding another
# build's brevan.so is timed in the same runs, for a before and after.
set -eu

filter_dir=$(cd "${1:-build/frei0r}" && pwd)
runs=${2:-5}
baseline_dir=${3:+$(cd "$3" && pwd)}
frames=240
for dir in "$filter_dir" ${baseline_dir:+"$baseline_dir"}; do
    [ -f "$dir/brevan.so" ] || { echo "no brevan.so in $dir" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

clip=$work/clip.mp4
ffmpeg -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=24:d=10" -frames:v "$frames" \
    -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p "$clip"

pad="format=rgba,pad=ceil(iw/16)*16:ih*2:0:0:color=black@0"
default_graph="$pad,frei0r=filter_name=brevan:filter_params=0.5/0.5"
blur_graph="$pad,frei0r=filter_name=brevan:filter_params=0.5/0.5|0.5|1|0.5|0.5|white|1|1|0.02"
recipe="[0]format=rgba,split[a][b];[b]vflip,gblur=sigma=2,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*max(0,1-Y/H)'[r];[a][r]vstack"

now_ns() { date +%s%N; }
# Milliseconds of one filtered pass over the clip, with the filter in directory $1.
run_ms() {
    dir=$1
    shift
    start=$(now_ns)
    FREI0R_PATH=$dir ffmpeg -v error -nostdin -y -i "$clip" "$@" -f null -
    echo $((($(now_ns) - start) / 1000000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
fps() { awk -v f="$frames" -v ms="$1" 'BEGIN { printf "%.1f", f * 1000 / ms }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
cases="default blur recipe${baseline_dir:+ baseline-default baseline-blur}"
for case in $cases; do : >"$work/$case"; done
i=0
while [ "$i" -lt "$runs" ]; do
    run_ms "$filter_dir" -vf "$default_graph" >>"$work/default"
    run_ms "$filter_dir" -vf "$blur_graph" >>"$work/blur"
    run_ms "$filter_dir" -filter_complex "$recipe" >>"$work/recipe"
    if [ -n "$baseline_dir" ]; then
        run_ms "$baseline_dir" -vf "$default_graph" >>"$work/baseline-default"
        run_ms "$baseline_dir" -vf "$blur_graph" >>"$work/baseline-blur"
    fi
    i=$((i + 1))
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
for case in $cases; do
    ms=$(median <"$work/$case")
    case $case in
        default) label="brevan filter, defaults" ;;
        blur) label="brevan filter, Falloff blur 2" ;;
        recipe) label="ffmpeg flip/blur/fade recipe" ;;
        baseline-default) label="baseline filter, defaults" ;;
        baseline-blur) label="baseline filter, Falloff blur 2" ;;
    esac
    printf '%-32s %6s frames/s  (median of %s runs, %s ms)\n' "$label" "$(fps "$ms")" "$runs" "$ms"
done
