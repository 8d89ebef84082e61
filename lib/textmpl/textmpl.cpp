// textmpl
