# Bar chart of the service/nginx ratios. Called by bench.py with
#   gnuplot -e "datafile='...'; outfile='...'" ratios.gp
# Data lines: index "label" ratio colour (1: higher is better, 2: lower is better).
set terminal svg size 900,520 dynamic font "sans,11" background rgb "white"
set output outfile
set title "quorrel-helper / nginx (same run; 1.0 = parity)"
set style fill solid 0.8 border -1
set boxwidth 0.7
set grid ytics
set yrange [0:*]
set xtics rotate by -40 left nomirror
set ylabel "ratio service / nginx"
set key top left
set linetype 1 lc rgb "#3b75af"
set linetype 2 lc rgb "#ef8636"
set bmargin 9
set rmargin 8
plot datafile using 1:($4 == 1 ? $3 : 1/0):xtic(2) with boxes lt 1 title "higher is better", \
     datafile using 1:($4 == 2 ? $3 : 1/0) with boxes lt 2 title "lower is better", \
     datafile using 1:3:(sprintf("%.2f", $3)) with labels offset 0,0.7 notitle, \
     1 with lines lc rgb "black" dt 2 lw 1.5 title "parity"
