#!/bin/sh
# End to end, in one run: `brevan render` of a PNG layer against an ffmpeg recipe doing
# the like on the same file, each writing a PNG, for four cases:
#   default          brevan's defaults; ffmpeg: split, vflip, a geq alpha ramp, vstack
#   falloff2         --blur-type falloff --blur-amount 2; ffmpeg adds gblur=sigma=2
#   directional10    --blur-type directional --blur-amount 10; ffmpeg adds dblur (radius 10, along the fade)
#   angle30          --reflection-angle 30 --skew 20 --blur-type falloff --blur-amount 5;
#                    ffmpeg adds shear, rotate by 30 degrees and gblur=sigma=5
#
#   bench/compare-ffmpeg.sh [--interleaved] [--4k] [BREVAN] [LAYER.png] [RUNS] [CASES]
#
# By default each program's runs come in a block (hyperfine when it is installed, else a
# plain loop of timed runs). --interleaved alternates them instead, brevan, ffmpeg,
# brevan, ... so every brevan run but the first follows another program's, as beside
# other programs on a shared machine (its caches, and the memory it gave back, are
# another's), and reports for each the medians of the wall time, the CPU time (user
# and system, all threads) and the peak resident memory, the ratio of the medians, and
# the load average before and after; timed by GNU time.
#
# BREVAN defaults to build/standalone/cli/brevan; without LAYER a layer is made with
# ffmpeg: a test pattern in an ellipse with a soft edge, transparent around it, of
# 1920 x 1080, or 3840 x 2160 with --4k. CASES: some of the names above (default: all
# four).
set -eu

interleaved=
size=1920x1080
while [ $# -gt 0 ]; do
    case $1 in
        --interleaved) interleaved=1 ;;
        --4k) size=3840x2160 ;;
        *) break ;;
    esac
    shift
done

brevan=${1:-build/standalone/cli/brevan}
runs=${3:-10}
cases=${4:-default falloff2 directional10 angle30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

layer=${2:-}
if [ -z "$layer" ]; then
    layer=$work/layer.png
    # The ellipse scales with the frame: its radius, centre and edge in units of 1080p.
    scale=$(echo "$size" | awk -Fx '{print $2 / 1080}')
    ffmpeg -v error -y -f lavfi -i "testsrc2=s=$size:d=1" \
        -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*clip((560*$scale-hypot((X-W/2)*0.6,Y-H/2))/(24*$scale),0,1)'" \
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
        default) echo "[0]split[a][b];[b]vflip,${fade}[r];[a][r]vstack" ;;
        falloff2) echo "[0]split[a][b];[b]vflip,gblur=sigma=2,${fade}[r];[a][r]vstack" ;;
        directional10) echo "[0]split[a][b];[b]vflip,dblur=angle=90:radius=10,${fade}[r];[a][r]vstack" ;;
        angle30) echo "[0]split[a][b];[b]vflip,shear=shx=0.364:fillcolor=none,rotate=PI/6:c=none,gblur=sigma=5,${fade}[r];[a][r]vstack" ;;
    esac
}

load() { cut -d' ' -f1 /proc/loadavg; }
# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Runs a command under GNU time and appends "wall cpu peak-MB" to the file $1.
timed() {
    out=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null
    awk '{printf "%.3f %.3f %.0f\n", $1, $2 + $3, $4 / 1024}' "$work/time" >>"$out"
}
column_median() { awk -v k="$2" '{print $k}' "$1" | median; }

if [ -n "$interleaved" ] && [ ! -x /usr/bin/time ]; then
    echo "--interleaved needs GNU time (/usr/bin/time, Debian's package time)" >&2
    exit 2
fi

for case in $cases; do
    options=$(brevan_options "$case")
    recipe=$(ffmpeg_recipe "$case")
    if [ -n "$interleaved" ]; then
        : >"$work/brevan.times"
        : >"$work/ffmpeg.times"
        before=$(load)
        i=0
        while [ "$i" -lt "$runs" ]; do
            # shellcheck disable=SC2086 # the options are words
            timed "$work/brevan.times" "$brevan" render "$layer" -o "$work/brevan.png" $options
            timed "$work/ffmpeg.times" ffmpeg -v error -y -i "$layer" -filter_complex "$recipe" "$work/ffmpeg.png"
            i=$((i + 1))
        done
        echo "== $case: $size layer, $runs rounds interleaved, load average $before -> $(load)"
        printf '%-8s %8s %8s %8s\n' "" "wall s" "CPU s" "peak MB"
        for program in brevan ffmpeg; do
            printf '%-8s %8s %8s %8s\n' "$program" "$(column_median "$work/$program.times" 1)" \
                "$(column_median "$work/$program.times" 2)" "$(column_median "$work/$program.times" 3)"
        done
        awk -v bw="$(column_median "$work/brevan.times" 1)" -v fw="$(column_median "$work/ffmpeg.times" 1)" \
            -v bc="$(column_median "$work/brevan.times" 2)" -v fc="$(column_median "$work/ffmpeg.times" 2)" \
            'BEGIN {printf "ffmpeg over brevan: wall %.2fx, CPU %.2fx\n", fw / bw, fc / bc}'
        continue
    fi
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
