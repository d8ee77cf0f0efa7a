// Laid out by hand on purpose: the layout check must name this file.
int   answer( int x ){ return x*2 ; }
