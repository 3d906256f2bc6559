// The shell opens this window straight from its own HTML file.
export const prerender = true;
export const ssr = true;
