/** The controls that Tab stops on: what the keyboard reaches without a pointer. */
export const tabStopSelector =
	'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';
